"""Manifest sources that would exhaust or mislead the service, through the real binary:
manifests past the size limit (a large file, a device, a body that never ends, also for the
background check), and a signed manifest whose path the OS would cut short at a NUL byte.

Each must be refused with the engine's own 400 (or recorded as the loop's last error) while
the service keeps answering and its memory stays near the limit."""

import http.server
import json
import os
import resource
import threading
import time

import agentproc
import test_update as base

LIMIT = 16 * 1024 * 1024
TOO_LARGE = "fetch manifest: larger than the limit of 16777216 bytes from "
# The service's own footprint plus the limit, with room to spare; an unbounded read of these
# sources takes gigabytes.
MEMORY_BOUND_KB = 64 * 1024


class EndlessServer:
    """Answers every GET with 200 and a body without a length that goes on until the client
    hangs up, the test closes the server, or (as a last bound) 4 GiB were sent."""

    CAP = 4 << 30

    def __init__(self):
        self.stop = threading.Event()
        self.sent = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                chunk = b" " * 65536
                sent = 0
                try:
                    while sent < owner.CAP and not owner.stop.is_set():
                        self.wfile.write(chunk)
                        sent += len(chunk)
                except OSError:
                    pass
                owner.sent.append(sent)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path="/endless.json"):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def close(self):
        self.stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class LimitTest(base.UpdateTest):
    def setUp(self):
        super().setUp()
        self.endless = EndlessServer()
        self.addCleanup(self.endless.close)

    def assert_alive_and_bounded(self, agent):
        self.assertTrue(agent.alive(), agent.stderr())
        status, _, _ = agent.request("GET", "/health", key=False)
        self.assertEqual(status, 200)
        # The peak, not just what is left: the refusal itself must not have needed more.
        if not agentproc.sanitized():
            self.assertLess(agentproc.memory_kb(agent.proc.pid, "VmHWM"), MEMORY_BOUND_KB)

    def after_checks(self, agent, count, settled=lambda auto_check: True):
        """The update status once the background check has run `count` times and `settled`
        holds for its record (a cycle records its check before it stages, so a staging's
        failure shows a moment after the count)."""
        deadline = time.time() + 60
        while time.time() < deadline:
            body, _ = self.status(agent)
            if body["auto_check"]["checks"] >= count and settled(body["auto_check"]):
                break
            time.sleep(0.2)
        self.assertGreaterEqual(body["auto_check"]["checks"], count, agent.stderr())
        return body

    def assert_nothing_staged(self):
        self.assertFalse(os.path.exists(self.state_path))
        staging = os.path.join(self.install, ".selfupdate-staging")
        self.assertEqual(os.listdir(staging) if os.path.exists(staging) else [], [])
        self.assertEqual(self.read_live("config/defaults.json"), b'{"old":true}')
        self.assertEqual(self.read_live("vorlane-agent"), self.old_exe)


class OversizedManifests(LimitTest):
    def post(self, agent, path, source):
        status, _, raw = agent.request("POST", path, json.dumps({"manifest": source}),
                                       timeout=120)
        return status, raw

    def test_every_source_is_cut_off_at_the_limit(self):
        large = os.path.join(self.env.root, "large.json")
        with open(large, "wb") as f:
            f.truncate(300 * 1024 * 1024)  # sparse: reads as 300 MiB of zero bytes
        agent = self.start()
        endless = self.endless.url()
        for source in [large, "file://" + large, endless]:
            for path in ["/update/check", "/update/stage"]:
                with self.subTest(source=source, path=path):
                    self.assertEqual(self.post(agent, path, source), (400, base.compact({
                        "error": TOO_LARGE + source, "ok": False})))
        self.assert_alive_and_bounded(agent)
        self.assert_nothing_staged()
        # The client hung up soon after the limit (socket buffers aside), long before the cap.
        self.assertEqual(len(self.endless.sent), 2)
        for sent in self.endless.sent:
            self.assertGreater(sent, LIMIT)
            self.assertLess(sent, 4 * LIMIT)

    def test_the_background_check_records_the_refusal_and_goes_on(self):
        self.manifest_url = self.endless.url()
        agent = self.start(enabled=True)
        body = self.after_checks(agent, 2)
        self.assertEqual(body["auto_check"]["last_error"], TOO_LARGE + self.manifest_url)
        self.assertEqual(body["update_state"], None)
        self.assert_alive_and_bounded(agent)
        agent.stop()
        lines = agent.stderr().splitlines()[1:]
        self.assertGreaterEqual(len(lines), 2)
        self.assertEqual(set(lines), {
            "WARNING: vorlane-agent self-update check failed: " + TOO_LARGE + self.manifest_url})


class DenseManifests(LimitTest):
    """A manifest within the size limit but of millions of empty entries: it would cost some
    50 times its size to decode, so it is refused before decoding."""

    DENSE = "manifest holds more than 262144 JSON values and keys"
    # Growth of the peak over the service's footprint: the text itself, its decoding
    # refused, and room to spare; decoding it whole took over 1 GiB.
    GROWTH_BOUND_KB = 200 * 1024

    def dense_manifest(self):
        head, tail = b'{"version":"1","files":[', b"{}]}"
        entries = (LIMIT - len(head) - len(tail)) // 3
        return head + b"{}," * entries + tail

    def test_a_dense_manifest_is_refused_from_every_path_with_memory_near_its_size(self):
        text = self.dense_manifest()
        self.assertLessEqual(len(text), LIMIT)
        local = os.path.join(self.env.root, "dense.json")
        with open(local, "wb") as f:
            f.write(text)
        self.server.files["/dense.json"] = text
        self.manifest_url = self.server.url("/dense.json")
        agent = self.start(enabled=True)
        status, _, _ = agent.request("GET", "/health", key=False)
        self.assertEqual(status, 200)
        baseline = agentproc.memory_kb(agent.proc.pid, "VmHWM")
        refusal = base.compact({"error": self.DENSE, "ok": False})
        for source in [local, self.manifest_url]:
            for path in ["/update/check", "/update/stage"]:
                with self.subTest(source=source, path=path):
                    status, _, raw = agent.request("POST", path, json.dumps({"manifest": source}),
                                                   timeout=120)
                    self.assertEqual((status, raw), (400, refusal))
        body = self.after_checks(agent, 2)
        self.assertEqual(body["auto_check"]["last_error"], self.DENSE)
        self.assertTrue(agent.alive(), agent.stderr())
        if not agentproc.sanitized():
            peak = agentproc.memory_kb(agent.proc.pid, "VmHWM")
            self.assertLess(peak - baseline, self.GROWTH_BOUND_KB)
        self.assert_nothing_staged()


class LongFields(LimitTest):
    """A manifest whose one entry has a 4 MiB path of '<' and no sha256. Quoted whole, each '<'
    written as \\u003c, its refusal would be 24 MiB, repeated in every status answer and in a
    log line on every cycle; only as much of the path is shown as 256 bytes hold once
    escaped (42 of the '<')."""

    PATH_BYTES = 4 << 20
    BOUND = 4096

    def assert_bounded_everywhere(self, agent, refusal, line):
        """The background check keeps `refusal` as its last error and logs `line` (with the
        refusal); the status answer and every log line stay under the bound. Returns the
        lines logged after the first."""
        body = self.after_checks(agent, 2, lambda auto_check: auto_check["last_error"] is not None)
        self.assertEqual(body["auto_check"]["last_error"], refusal)
        _, raw = self.status(agent)
        self.assertLess(len(raw), self.BOUND)
        self.assert_alive_and_bounded(agent)
        agent.stop()
        lines = agent.stderr().splitlines()[1:]
        self.assertGreaterEqual(lines.count(line + refusal), 1, lines)
        for logged in lines:
            self.assertLess(len(logged.encode()), self.BOUND)
        self.assert_nothing_staged()
        return lines

    def test_a_4_mib_path_is_refused_in_a_few_kib_everywhere(self):
        manifest = {"version": "0.2.0", "channel": base.CHANNEL, "target": base.TARGET,
                    "files": [{"path": "<" * self.PATH_BYTES, "url": "x", "size": 1}]}
        self.server.files["/long.json"] = json.dumps(manifest).encode()
        self.manifest_url = self.server.url("/long.json")
        refusal = ('file entry "' + "<" * 42 + '"... (cut from %d bytes) missing a valid sha256'
                   % self.PATH_BYTES)
        agent = self.start(enabled=True)
        for path in ["/update/check", "/update/stage"]:
            with self.subTest(path=path):
                status, _, raw = agent.request("POST", path,
                                               json.dumps({"manifest": self.manifest_url}),
                                               timeout=120)
                self.assertEqual((status, json.loads(raw)), (400, {"error": refusal, "ok": False}))
                self.assertLess(len(raw), self.BOUND)
        failed = "WARNING: vorlane-agent self-update check failed: "
        lines = self.assert_bounded_everywhere(agent, refusal, failed)
        self.assertGreaterEqual(len(lines), 2)
        self.assertEqual(set(lines), {failed + refusal})

    def test_a_payload_at_a_long_path_of_angles_fails_its_stage_in_a_few_kib_everywhere(self):
        """A signed manifest whose file lies at a 3,014-byte path of '<' (components a file
        system takes) and whose payload is not the one signed for: the checksum refusal shows
        a bounded piece of the path, in the answer, the last error, the status and the log."""
        rel = "/".join(["<" * 200] * 15) + "/x.bin"
        url = self.publish("0.2.0", name="/angles.json", payloads={rel: b"signed bytes"})
        self.server.files["/payload/0.2.0/" + rel] = b"other bytes"
        self.manifest_url = url
        refusal = ("checksum mismatch for " + "<" * 42 + "... (cut from %d bytes): manifest says "
                   "%s, downloaded file is %s -- refusing to stage a corrupt/tampered payload"
                   % (len(rel), base.sha256(b"signed bytes"), base.sha256(b"other bytes")))
        agent = self.start(enabled=True)
        status, _, raw = agent.request("POST", "/update/stage", json.dumps({"manifest": url}))
        self.assertEqual((status, json.loads(raw)), (400, {"error": refusal, "ok": False}))
        self.assertLess(len(raw), self.BOUND)
        self.assert_bounded_everywhere(
            agent, refusal, "WARNING: vorlane-agent self-update stage failed: ")


class MemoryRunningOut(LimitTest):
    """Checks of an ordinary signed manifest of some 29,000 entries, 16 at once, with the
    service's address space capped a little above what it uses idle: most run out of memory
    somewhere (reading the text, decoding it, verifying it, answering). Each such check ends
    with an answer that says memory ran out (or, where not even a thread could be had for
    it, without one), never the service."""

    ENTRIES = 29124
    CONCURRENT = 16
    HEADROOM_MB = (100, 200, 400)
    # Each check takes a second or two here, waits at the allocation-failure gate included;
    # one that takes this long hangs.
    REQUEST_BOUND_S = 60

    def signed_manifest(self):
        data = b"x"
        files = [{"path": "lib/f%05d.dat" % i, "sha256": base.sha256(data),
                  "url": self.server.url("/p/%d" % i), "size": 1} for i in range(self.ENTRIES)]
        return base.sign({"version": "0.2.0", "channel": base.CHANNEL, "target": base.TARGET,
                          "files": files})

    def check(self, agent, url, outcomes):
        """Appends how the check ended and the seconds it took: (status, body), None where
        the connection was dropped unanswered, or "hung" where no byte came for the bound."""
        began = time.monotonic()
        try:
            status, _, raw = agent.request("POST", "/update/check",
                                           json.dumps({"manifest": url}),
                                           timeout=self.REQUEST_BOUND_S)
            outcome = (status, json.loads(raw))
        except TimeoutError:
            outcome = "hung"
        except OSError:
            outcome = None  # no thread could be made for the connection
        outcomes.append((outcome, time.monotonic() - began))

    def test_concurrent_checks_under_an_address_space_cap_never_end_the_service(self):
        if agentproc.sanitized():
            self.skipTest("a sanitizer reserves more address space than any cap leaves")
        self.server.files["/big.json"] = json.dumps(self.signed_manifest()).encode()
        url = self.server.url("/big.json")
        agent = self.start()
        status, _, raw = agent.request("POST", "/update/check", json.dumps({"manifest": url}),
                                       timeout=120)
        self.assertEqual(status, 200, raw)
        answer = json.loads(raw)
        for headroom in self.HEADROOM_MB:
            with self.subTest(headroom_mb=headroom):
                idle = agentproc.memory_kb(agent.proc.pid, "VmSize") * 1024
                resource.prlimit(agent.proc.pid, resource.RLIMIT_AS,
                                 (idle + (headroom << 20), resource.RLIM_INFINITY))
                outcomes = []
                threads = [threading.Thread(target=self.check, args=(agent, url, outcomes))
                           for _ in range(self.CONCURRENT)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(self.REQUEST_BOUND_S + 30)
                    self.assertFalse(t.is_alive(), "a check never ended")
                self.assertTrue(agent.alive(), agent.stderr())
                resource.prlimit(agent.proc.pid, resource.RLIMIT_AS,
                                 (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                for outcome, seconds in outcomes:
                    self.assertNotEqual(outcome, "hung", agent.stderr())
                    self.assertLess(seconds, self.REQUEST_BOUND_S, outcome)
                    if outcome is None or outcome == (200, answer):
                        continue
                    status, body = outcome
                    self.assertIn(status, (500, 502), body)
                    self.assertRegex(body["error"], "out of memory|cannot allocate memory")
                status, _, raw = agent.request("POST", "/update/check",
                                               json.dumps({"manifest": url}), timeout=120)
                self.assertEqual((status, json.loads(raw)), (200, answer))


class FifoPayloads(LimitTest):
    """A signed manifest whose payload is a FIFO: one whose writer never writes is cut off at
    the payload's time limit, one without a writer reads as empty; neither holds the service
    or the stage request, and nothing is staged."""

    PAYLOAD_LIMIT_S = 120

    def publish_fifo(self, fifo, name):
        data = b'{"new":true}'
        manifest = base.sign({"version": "0.2.0", "channel": base.CHANNEL, "target": base.TARGET,
                              "files": [{"path": "config/defaults.json", "sha256": base.sha256(data),
                                         "url": fifo, "size": len(data)}]})
        self.server.files[name] = json.dumps(manifest).encode()
        return self.server.url(name)

    def stage(self, agent, url, timeout):
        status, _, raw = agent.request("POST", "/update/stage", json.dumps({"manifest": url}),
                                       timeout=timeout)
        return status, json.loads(raw)

    def test_fifo_payloads_end_as_failures_within_the_payload_limit(self):
        silent = os.path.join(self.env.root, "silent.fifo")
        unopened = os.path.join(self.env.root, "unopened.fifo")
        os.mkfifo(silent)
        os.mkfifo(unopened)
        # A writer that is there and never writes: reads wait for data that never comes.
        writer = os.open(silent, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, writer)
        agent = self.start()

        began = time.time()
        status, body = self.stage(agent, self.publish_fifo(unopened, "/unopened.json"), 30)
        self.assertEqual(status, 400, body)
        self.assertLess(time.time() - began, 10)

        result = {}
        request = threading.Thread(target=lambda: result.update(zip(
            ("status", "body"), self.stage(agent, self.publish_fifo(silent, "/silent.json"),
                                           self.PAYLOAD_LIMIT_S + 60))))
        began = time.time()
        request.start()
        time.sleep(2)
        status, _, _ = agent.request("GET", "/health", key=False)
        self.assertEqual(status, 200, "the service must answer while the stage waits")
        request.join(self.PAYLOAD_LIMIT_S + 60)
        took = time.time() - began
        self.assertFalse(request.is_alive(), "the stage never answered")
        self.assertEqual((result["status"], result["body"]), (502, {
            "error": "read %s: time-out of %d ms exceeded" % (silent, self.PAYLOAD_LIMIT_S * 1000),
            "ok": False}))
        self.assertGreaterEqual(took, self.PAYLOAD_LIMIT_S - 1)
        self.assertLess(took, self.PAYLOAD_LIMIT_S + 30)
        self.assertTrue(agent.alive(), agent.stderr())
        self.assert_nothing_staged()


class RefusedPaths(LimitTest):
    def assert_refused_by_both_endpoints(self, payloads, error):
        """A manifest signed for `payloads` is refused by check and stage with `error`, and
        nothing is staged."""
        url = self.publish("0.2.0", name="/refused.json", payloads=payloads)
        agent = self.start()
        refusal = base.compact({"error": error, "ok": False})
        for path in ["/update/check", "/update/stage"]:
            with self.subTest(path=path):
                status, _, raw = agent.request("POST", path, json.dumps({"manifest": url}))
                self.assertEqual((status, raw), (400, refusal))
        self.assert_nothing_staged()
        self.assertFalse(os.path.exists(os.path.join(self.install, ".selfupdate-staging")))

    def test_a_signed_manifest_with_a_nul_byte_in_a_path_is_refused_by_both_endpoints(self):
        self.assert_refused_by_both_endpoints(
            {"vorlane-agent\0evil": b"not the agent", "config/defaults.json\0x": b"{}"},
            'file entry has an unsafe path (traversal/absolute): "vorlane-agent\\x00evil"')

    def test_two_names_a_mac_takes_for_one_file_are_refused_by_both_endpoints(self):
        """On a Mac "Data.bin" and "data.bin" are one file: staging both would back that file
        up twice and lose the original."""
        self.assert_refused_by_both_endpoints(
            {"Data.bin": b"new bytes", "data.bin": b"new bytes"},
            'duplicate path in manifest: "data.bin" (one file with "Data.bin" where names '
            'ignore case and Unicode normalization, as on a Mac)')


if __name__ == "__main__":
    base.unittest.main()
