"""The HTTP service of the real binary on 127.0.0.1:8893, against the simulated desktop."""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import pngcheck
from agentproc import HOST, PORT, Agent, AgentEnv, agent_bin, memory_kb, sanitized

KEY_REFUSAL = b'{"error":"missing or wrong X-Vorlane-Agent-Key","ok":false}'
GET_ONLY = b'{"error":"GET only","ok":false}'
POST_ONLY = b'{"error":"POST only","ok":false}'
IDENTITY = {"bundle_id": "com.vorlane.desktop", "display_name": "Vorlane"}
NO_IMAGE = {"error": "screen image is unavailable -- Screen Recording not granted, or the "
                     "target disappeared", "ok": False, "rc": -3}

ROUTES = {
    "/tcc-status": "GET", "/tcc-request": "POST", "/info": "GET", "/focus-state": "GET",
    "/windows": "GET", "/screenshot": "GET", "/input": "POST", "/focus": "POST",
    "/update/health": "GET", "/update/check": "POST", "/update/stage": "POST",
    "/update/apply": "POST",
}


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


class ServiceTest(unittest.TestCase):
    desktop = None

    def setUp(self):
        self.env = AgentEnv(self.desktop)
        self.addCleanup(self.env.cleanup)
        self.opens = self.env.standin("/usr/bin/open")
        self.agent = Agent(self.env).start()
        self.addCleanup(self.agent.stop)

    def assertNoShotFiles(self):
        self.assertEqual(os.listdir(self.env.tmpdir), [])


class KeyAndRouting(ServiceTest):
    def test_every_keyed_route_refuses_a_missing_or_wrong_key(self):
        upper = self.agent.key.upper()
        for path, method in list(ROUTES.items()) + [("/update/status", "GET")]:
            for key in [False, "", "wrong", upper, self.agent.key[:-1]]:
                for m in [method, "HEAD", "DELETE"]:
                    with self.subTest(path=path, key=key, method=m):
                        status, hdrs, body = self.agent.request(m, path, body="{}", key=key)
                        self.assertEqual(status, 401)
                        self.assertEqual(hdrs["content-type"], "application/json")
                        if m != "HEAD":
                            self.assertEqual(body, KEY_REFUSAL)
        self.assertEqual(self.env.calls(self.opens), [])

    def test_wrong_methods(self):
        for path, method in ROUTES.items():
            refusal = GET_ONLY if method == "GET" else POST_ONLY
            wrong = ["POST", "PUT", "get", "HEAD"] if method == "GET" else ["GET", "HEAD", "post"]
            for m in wrong:
                with self.subTest(path=path, method=m):
                    status, hdrs, body = self.agent.request(m, path, body='[{"action":"move"}]')
                    self.assertEqual(status, 405)
                    self.assertEqual(hdrs["content-type"], "application/json")
                    self.assertEqual(hdrs["content-length"], str(len(refusal)))
                    if m != "HEAD":
                        self.assertEqual(body, refusal)
        status, _, body = self.agent.request("HEAD", "/health", key=False)
        self.assertEqual(status, 405)
        self.assertEqual(self.env.calls(self.opens), [])
        self.assertNoShotFiles()

    def test_unknown_paths_are_plain_404(self):
        for path in ["/", "/info/", "/INFO", "/health/", "/update", "/update/", "/nope",
                     "/screenshot/x", "/info?"]:
            for key in [True, False]:
                with self.subTest(path=path, key=key):
                    status, hdrs, body = self.agent.request("GET", path, key=key)
                    if path == "/info?":
                        self.assertEqual(status, 200 if key else 401)
                        continue
                    self.assertEqual(status, 404)
                    self.assertEqual(body, b"404 page not found\n")
                    self.assertTrue(hdrs["content-type"].startswith("text/plain"))

    def test_only_the_first_key_header_counts(self):
        conn = self.agent.connection()
        conn.putrequest("GET", "/focus-state")
        conn.putheader("X-Vorlane-Agent-Key", self.agent.key)
        conn.putheader("X-Vorlane-Agent-Key", "wrong")
        conn.endheaders()
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        conn = self.agent.connection()
        conn.putrequest("GET", "/focus-state")
        conn.putheader("x-vorlane-agent-key", "wrong")
        conn.putheader("X-Vorlane-Agent-Key", self.agent.key)
        conn.endheaders()
        self.assertEqual(conn.getresponse().status, 401)
        conn.close()


class Reports(ServiceTest):
    def test_health_byte_for_byte(self):
        expected = compact({"identity": IDENTITY, "ok": True, "pid": self.agent.proc.pid,
                            "source_sha": "", "version": "0.1.3"})
        status, hdrs, body = self.agent.request("GET", "/health", key=False)
        self.assertEqual((status, body), (200, expected))
        self.assertEqual(hdrs["content-type"], "application/json")
        status, _, body = self.agent.request("GET", "/update/health")
        self.assertEqual((status, body), (200, expected))

    def test_info_and_permission_reports(self):
        status, info, _, _ = self.agent.json("GET", "/info")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(info), ["cursor", "hid", "identity", "main_display", "tcc"])
        self.assertEqual(info["main_display"], [2560, 1600])
        status, body, _, raw = self.agent.json("GET", "/tcc-status")
        self.assertEqual(status, 200)
        self.assertNotIn("ok", body)
        self.assertEqual(raw, compact(body))

    def test_focus_state_and_windows(self):
        status, body, _, _ = self.agent.json("GET", "/focus-state")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(body), ["frontmost_pid", "identity", "ok"])
        self.assertIsInstance(body["frontmost_pid"], int)
        status, body, _, _ = self.agent.json("GET", "/windows")
        self.assertEqual(status, 200)
        self.assertTrue(body["ok"])
        self.assertEqual(len(body["windows"]), 2)


def core_entry(granted):
    return {"bundle_id": "com.vorlane.desktop", "granted": granted, "identity": "Vorlane",
            "measured": True, "ok": granted}


UNMEASURED_REMOVABLE = {"bundle_id": "com.vorlane.desktop", "granted": None,
                        "identity": "Vorlane", "measured": False, "ok": False,
                        "request_requires_mounted_volume": True, "required_for_ready": False}


class ReportsByteForByte(ServiceTest):
    desktop = {"cursor": {"x": 10.5, "y": -3}, "screen_recording": False, "focused_pid": 4242}

    def test_info_permission_and_focus_state_reports(self):
        tcc = {"capabilities": {"accessibility": core_entry(True),
                                "removable_volumes": UNMEASURED_REMOVABLE,
                                "screen_recording": core_entry(False)},
               "identity": IDENTITY, "os": "Darwin", "ready": False}
        hid = {"available": True, "path": "iokit", "synthetic": False}
        cases = [
            ("/tcc-status", tcc),
            ("/info", {"cursor": [10.5, -3], "hid": hid, "identity": IDENTITY,
                       "main_display": [2560, 1600], "tcc": tcc}),
            ("/focus-state", {"frontmost_pid": 4242, "identity": IDENTITY, "ok": True}),
            # Without Screen Recording the window server leaves the titles out.
            ("/windows", {"identity": IDENTITY, "ok": True, "windows": [
                {"app": "Finder", "hwnd": 4242, "pid": 501, "rect": [100, 120, 1300, 920],
                 "title": "Finder"},
                {"app": "Terminal", "hwnd": 4243, "pid": 612, "rect": [400, 300, 1300, 900],
                 "title": "Terminal"}]}),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                status, hdrs, body = self.agent.request("GET", path)
                self.assertEqual((status, body), (200, compact(expected)))
                self.assertEqual(hdrs["content-type"], "application/json")


class DigestFile(unittest.TestCase):
    """The health report reads Resources/native-source.sha256 beside the folder of the
    executable as it was started, links not resolved."""

    def test_digest_beside_the_started_path(self):
        env = AgentEnv()
        self.addCleanup(env.cleanup)
        app = os.path.join(env.root, "App", "Contents")
        os.makedirs(os.path.join(app, "MacOS"))
        os.makedirs(os.path.join(app, "Resources"))
        exe = os.path.join(app, "MacOS", "vorlane-agent")
        os.symlink(agent_bin(), exe)
        digest = os.path.join(app, "Resources", "native-source.sha256")
        cases = [
            ("AB" * 32 + "\n", "ab" * 32),
            ("  " + "0f" * 32 + "\t", "0f" * 32),
            ("a" * 63, ""),
            ("g" + "a" * 63, ""),
        ]
        with Agent(env, executable=exe) as agent:
            for content, want in cases:
                with open(digest, "w") as f:
                    f.write(content)
                _, body, _, _ = agent.json("GET", "/health", key=False)
                self.assertEqual(body["source_sha"], want, content)
            os.remove(digest)
            _, body, _, _ = agent.json("GET", "/health", key=False)
            self.assertEqual(body["source_sha"], "")
            self.assertTrue(body["ok"])


class Permissions(ServiceTest):
    def test_tcc_request(self):
        for query in ["grant=Accessibility", "grant=", "grant=accessibility&grant=bogus"]:
            status, _, body = self.agent.request("POST", "/tcc-request?" + query)
            self.assertEqual((status, body), (400, b'{"error":"unknown permission","ok":false}'))
        self.assertEqual(self.env.calls(self.opens), [])
        status, body, _, _ = self.agent.json("POST", "/tcc-request?grant=accessibility")
        self.assertEqual(status, 200)
        self.assertEqual(list(body["request"]), ["accessibility"])
        self.assertEqual(len(self.env.calls(self.opens)), 1)
        self.assertEqual(self.env.streams(self.opens), [["/dev/null"] * 3])
        status, body, _, _ = self.agent.json("POST", "/tcc-request")
        self.assertEqual(sorted(body["request"]),
                         ["accessibility", "removable_volumes", "screen_recording"])


class Input(ServiceTest):
    def post(self, body):
        return self.agent.json("POST", "/input", body)

    def test_refusals(self):
        count = "input requires between 1 and 256 actions"
        move = {"action": "move", "x": 5, "y": 5}
        cases = [
            ("[]", count), ("null", count), (json.dumps([move] * 257), count),
            ("", "bad json: "), ("[] []", "bad json: "), ("{}", "bad json: "),
            ('[{"action":"move","x":"1"}]', "bad json: "),
            ('[{"action":"move","x":1e300,"y":0}]', "action 0 has invalid coordinates"),
        ]
        for body, error in cases:
            with self.subTest(body=body[:40]):
                status, result, _, _ = self.post(body)
                self.assertEqual(status, 400)
                self.assertEqual(sorted(result), ["error", "ok"])
                if error.endswith(": "):
                    self.assertTrue(result["error"].startswith(error), result)
                else:
                    self.assertEqual(result["error"], error)
        self.assertFalse(any(e.get("x") == 5 for e in self.env.sim_events()))

    def test_runs_up_to_256_actions(self):
        status, result, _, _ = self.post(json.dumps([{"action": "move", "x": 7, "y": 9}] * 256))
        self.assertEqual(status, 200, result)
        self.assertEqual(len(result["results"]), 256)

    def test_body_of_exactly_one_mebibyte(self):
        action = json.dumps([{"action": "move", "x": 3, "y": 4}])
        exact = action + " " * (1048576 - len(action))
        status, result, _, _ = self.post(exact)
        self.assertEqual(status, 200, result)
        status, _, _, raw = self.post(exact + " ")
        self.assertEqual((status, raw), (400, b'{"error":"http: request body too large","ok":false}'))
        self.assertTrue(self.agent.alive())


class InputWithoutAccessibility(ServiceTest):
    desktop = {"accessibility": False}

    def test_refused_with_409_and_nothing_posted(self):
        status, result, _, _ = self.agent.json("POST", "/input", '[{"action":"move","x":1,"y":2}]')
        self.assertEqual(status, 409)
        self.assertFalse(result["ok"])
        self.assertIn("Accessibility is not granted", result["error"])
        self.assertFalse(any(e.get("x") == 1 and e.get("y") == 2 for e in self.env.sim_events()))
        _, state, _, _ = self.agent.json("GET", "/focus-state")
        self.assertEqual(state["frontmost_pid"], 0)


class Focus(ServiceTest):
    def test_runs_open_with_the_trimmed_name(self):
        status, body, _, _ = self.agent.json("POST", "/focus", '{"APP":"  Safari  "} and more')
        self.assertEqual(status, 200)
        self.assertEqual(body, {"app": "Safari", "focused": True, "identity": IDENTITY, "ok": True})
        name = "x" * 255
        status, _, _, _ = self.agent.json("POST", "/focus", json.dumps({"app": name}))
        self.assertEqual(status, 200)
        self.assertEqual(self.env.calls(self.opens), [["-a", "Safari"], ["-a", name]])
        self.assertEqual(self.env.streams(self.opens), [["/dev/null"] * 3] * 2)

    def test_refusals(self):
        name_error = "app must be a non-empty application name"
        cases = [
            ("", "bad json: EOF"), ("  ", "bad json: EOF"), ('{"app":5}', "bad json: "),
            ('{"app":', "bad json: "), ("{}", name_error), ('{"app":"  "}', name_error),
            (json.dumps({"app": "x" * 256}), name_error),
            (json.dumps({"app": "\u20ac" * 100}), name_error),
            (json.dumps({"app": "a\u0000b"}), name_error),
            (json.dumps({"app": "-n"}), name_error),
            (json.dumps({"app": "--args"}), name_error),
        ]
        for body, error in cases:
            with self.subTest(body=body[:30]):
                status, result, _, _ = self.agent.json("POST", "/focus", body)
                self.assertEqual(status, 400)
                if error.endswith(": "):
                    self.assertTrue(result["error"].startswith(error), result)
                else:
                    self.assertEqual(result, {"error": error, "ok": False})
        self.assertEqual(self.env.calls(self.opens), [])

    def test_open_failure_is_409(self):
        self.env.standin("/usr/bin/open", exit_code=1)
        status, _, _, raw = self.agent.json("POST", "/focus", '{"app":"Nope"}')
        self.assertEqual((status, raw), (409, b'{"error":"exit status 1","ok":false}'))


class Screenshots(ServiceTest):
    desktop = {
        "displays": [{"x": 0, "y": 0, "width": 1440, "height": 900, "scale": 2},
                     {"x": 1440, "y": 0, "width": 800, "height": 600, "scale": 1}],
        "windows": [{"number": 77, "owner_pid": 500, "owner_name": "Notes", "name": "n",
                     "bounds": {"x": 1500, "y": 50, "width": 300, "height": 200},
                     "on_screen": True},
                    {"number": 78, "owner_pid": 500, "owner_name": "Notes", "name": "hidden",
                     "bounds": {"x": 0, "y": 0, "width": 300, "height": 200}}],
    }

    def shot(self, query="", method="GET", key=True, timeout=30):
        status, hdrs, body = self.agent.request(method, "/screenshot" + query, key=key,
                                                timeout=timeout)
        self.assertNoShotFiles()
        return status, hdrs, body

    def test_modes(self):
        cases = [
            ("", (2880, 1800)),
            ("?display=1", (800, 600)),
            ("?display=%2B1", (800, 600)),
            ("?display=4294967297", (800, 600)),
            ("?x=1500&y=10&width=100&height=50", (100, 50)),
            ("?window_id=77&x=1", (300, 200)),
            ("?window_id=&display=1", (800, 600)),
        ]
        for query, size in cases:
            with self.subTest(query=query):
                status, hdrs, body = self.shot(query)
                self.assertEqual(status, 200, body[:200])
                self.assertEqual(hdrs["content-type"], "image/png")
                self.assertEqual(hdrs["x-vorlane-identity"], "Vorlane")
                self.assertEqual(hdrs["x-vorlane-bundle-id"], "com.vorlane.desktop")
                self.assertEqual(hdrs["content-length"], str(len(body)))
                image = pngcheck.decode(body, unfilter=size[0] * size[1] < 100000)
                self.assertEqual((image.width, image.height), size)

    def test_refusals(self):
        window = b'{"error":"window_id must be a positive integer","ok":false}'
        numeric = b'{"error":"rectangle requires numeric x, y, width, and height","ok":false}'
        bounds = b'{"error":"rectangle is outside the supported bounds","ok":false}'
        display = b'{"error":"display must be a non-negative integer","ok":false}'
        cases = [
            ("?window_id=0", window), ("?window_id=4294967296", window),
            ("?window_id=%2B5", window), ("?window_id=5a", window),
            ("?x=1", numeric), ("?x=&y=1&width=1&height=1", numeric),
            ("?x=NaN&y=0&width=1&height=1", numeric), ("?x=Inf&y=0&width=1&height=1", numeric),
            ("?x=0&y=0&width=32768&height=4097", bounds), ("?x=0&y=0&width=0&height=1", bounds),
            ("?x=10000000.5&y=0&width=1&height=1", bounds),
            ("?display=-1", display), ("?display=1.5", display),
        ]
        for query, body in cases:
            with self.subTest(query=query):
                status, hdrs, got = self.shot(query)
                self.assertEqual((status, got), (400, body))
                self.assertEqual(hdrs["content-type"], "application/json")
        status, _, _ = self.shot("", method="HEAD")
        self.assertEqual(status, 405)
        status, _, _ = self.shot("", key=False)
        self.assertEqual(status, 401)

    def test_capture_failures_are_409(self):
        status, _, body = self.shot("?display=2")
        self.assertEqual(status, 409)
        result = json.loads(body)
        self.assertEqual(sorted(result), ["error", "ok", "rc"])
        self.assertEqual(result["rc"], -2)
        # A window that names none, or is not on screen, is an empty image: no image.
        for window in ("12345", "78"):
            with self.subTest(window=window):
                status, _, body = self.shot("?window_id=" + window)
                self.assertEqual((status, body), (409, compact(NO_IMAGE)))
        # The largest accepted rectangle runs; the capture decides what it can do. Drawing
        # and compressing 128 million pixels takes a while under a sanitizer on a busy machine.
        status, _, _ = self.shot("?x=-10000000&y=0&width=32768&height=4096", timeout=600)
        self.assertIn(status, (200, 409))


class ScreenshotsWithoutScreenRecording(ServiceTest):
    desktop = {"screen_recording": False}

    def test_every_mode_is_no_image_and_asks_the_window_server_nothing(self):
        for query in ("", "?x=10&y=10&width=100&height=50", "?window_id=4242"):
            with self.subTest(query=query):
                status, _, body = self.agent.request("GET", "/screenshot" + query)
                self.assertEqual((status, body), (409, compact(NO_IMAGE)))
                self.assertEqual(os.listdir(self.env.tmpdir), [])
        kinds = {e["kind"] for e in self.env.sim_events()}
        self.assertNotIn("capture", kinds)
        self.assertNotIn("png", kinds)


def run_measured(env, timeout=20, memory_limit_kb=1 << 20):
    """Runs `serve` of `env` to its end; returns its exit status, standard output and error,
    and its peak resident memory in KiB. A service that runs past `timeout` seconds or grows
    past `memory_limit_kb` is killed and fails the test (the machine is shared)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([agent_bin(), "serve"], env=env.env(), cwd=env.root,
                                stdout=out, stderr=err)
        deadline = time.time() + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            try:
                resident = memory_kb(proc.pid, "VmRSS")
            except (OSError, AssertionError):
                resident = 0  # ending
            if time.time() > deadline or resident > memory_limit_kb:
                proc.kill()
                os.wait4(proc.pid, 0)
                raise AssertionError(f"serve still runs after {timeout} s or grew past "
                                     f"{memory_limit_kb} KiB ({resident} KiB)")
            time.sleep(0.01)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss

class ServiceEntry(unittest.TestCase):
    def test_no_argument_and_serve_with_extra_arguments_both_serve(self):
        env = AgentEnv()
        self.addCleanup(env.cleanup)
        for args in ([], ["serve", "--ignored", "x"]):
            with self.subTest(args=args):
                with Agent(env, args=args) as agent:
                    self.assertEqual(agent.request("GET", "/focus-state")[0], 200)
                self.assertEqual(agent.stdout, b"")

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        """Started as launchd starts an agent, with a soft limit of 256 open descriptors
        (here with a hard one of 4096): the service runs with 4096, so 300 idle connections
        leave it answering."""
        env = AgentEnv()
        self.addCleanup(env.cleanup)
        limited = ("import os, resource, sys\n"
                   "resource.setrlimit(resource.RLIMIT_NOFILE, (256, 4096))\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n")
        with Agent(env, executable=sys.executable,
                   args=["-c", limited, agent_bin(), "serve"]) as agent:
            with open("/proc/%d/limits" % agent.pid) as f:
                line = next(l for l in f if l.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], ["4096", "4096"])
            idle = []
            try:
                for _ in range(300):
                    idle.append(socket.create_connection((HOST, PORT), timeout=10))
                for s in idle[::50]:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK"))
                self.assertEqual(agent.request("GET", "/health", key=False)[0], 200)
            finally:
                for s in idle:
                    s.close()


class KeyFiles(unittest.TestCase):
    def setUp(self):
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)

    def test_created_then_reused(self):
        os.umask(0o022)
        env = self.env.env(VORLANE_NATIVE_KEY_FILE=None)
        with Agent(self.env, environ=env) as agent:
            path = os.path.join(self.env.home, "vorlane", "vorlane-agent", ".agent_key")
            with open(path, "rb") as f:
                key = f.read()
            self.assertRegex(key.decode(), r"\A[0-9a-f]{64}\Z")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            for d in ["vorlane", "vorlane/vorlane-agent"]:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.env.home, d)).st_mode),
                                 0o700)
            self.assertEqual(os.listdir(os.path.dirname(path)), [".agent_key"])
            self.assertEqual(agent.request("GET", "/info", key=key.decode())[0], 200)
        self.assertEqual(agent.stdout, b"")
        self.assertEqual(agent.stderr(),
                         f"vorlane-agent serve: listening on 127.0.0.1:8893 (key at {path})\n")
        self.assertNotIn(key.decode(), agent.stderr())
        with Agent(self.env, environ=env) as agent:
            self.assertEqual(agent.key.encode(), key)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), key)

    def test_existing_key_trimmed_and_upper_case(self):
        os.makedirs(os.path.dirname(self.env.key_file))
        with open(self.env.key_file, "w") as f:
            f.write("  " + "AB" * 32 + "\n")
        os.chmod(self.env.key_file, 0o644)
        agent = Agent(self.env).start()
        try:
            self.assertEqual(agent.key, "ab" * 32)
            self.assertEqual(agent.request("GET", "/info", key="ab" * 32)[0], 200)
            self.assertEqual(agent.request("GET", "/info", key="AB" * 32)[0], 401)
        finally:
            agent.stop()
        self.assertEqual(stat.S_IMODE(os.stat(self.env.key_file).st_mode), 0o644)

    def test_rejected_files_stop_the_service(self):
        cases = [
            ("a" * 63, "native key must be exactly 64 hex characters"),
            ("a" * 65, "native key must be exactly 64 hex characters"),
            ("", "native key must be exactly 64 hex characters"),
            ("z" * 64, "native key is not a 32-byte hexadecimal value"),
        ]
        os.makedirs(os.path.dirname(self.env.key_file))
        for content, message in cases:
            with self.subTest(content=content[:5]):
                with open(self.env.key_file, "w") as f:
                    f.write(content)
                proc = self.env.run("serve", timeout=20)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(proc.stderr.decode(), "vorlane-agent serve: cannot load/create "
                                 f"key at {self.env.key_file}: {message}\n")
                with open(self.env.key_file) as f:
                    self.assertEqual(f.read(), content)

    def test_folder_in_place_of_the_key(self):
        os.makedirs(self.env.key_file)
        proc = self.env.run("serve", timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "vorlane-agent serve: cannot load/create key at "
                         f"{self.env.key_file}: read {self.env.key_file}: is a directory\n")
        self.assertEqual(os.listdir(self.env.key_file), [])


    def test_what_is_no_key_file_fails_at_once_and_small(self):
        """A named pipe (no writer), a link to an endless device and a 1 GiB file at the key
        path: the start neither waits on them nor reads them whole, says why on one line,
        exits 1 and makes nothing."""
        keys = os.path.dirname(self.env.key_file)

        def sparse(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)

        cases = [
            ("named pipe", lambda p: os.mkfifo(p, 0o600), "a named pipe, not a regular file"),
            ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p),
             "a character device, not a regular file"),
            ("1 GiB file", sparse, None),
        ]
        os.makedirs(keys)
        for name, place, reason in cases:
            with self.subTest(name):
                place(self.env.key_file)
                try:
                    status, out, err, peak_kb = run_measured(self.env)
                    self.assertEqual(os.listdir(keys), ["agent.key"])
                finally:
                    os.unlink(self.env.key_file)
                message = (f"read {self.env.key_file}: {reason}" if reason else
                           "native key must be exactly 64 hex characters")
                self.assertEqual((status, out, err.decode()), (1, b"", "vorlane-agent serve: "
                                 f"cannot load/create key at {self.env.key_file}: {message}\n"))
                if not sanitized():
                    self.assertLess(peak_kb, 64 * 1024)

    def test_key_behind_a_symbolic_link(self):
        real = os.path.join(self.env.root, "real.key")
        with open(real, "w") as f:
            f.write("cd" * 32 + "\n")
        os.makedirs(os.path.dirname(self.env.key_file))
        os.symlink(real, self.env.key_file)
        with Agent(self.env) as agent:
            self.assertEqual(agent.request("GET", "/info", key="cd" * 32)[0], 200)
        self.assertTrue(os.path.islink(self.env.key_file))
        with open(real) as f:
            self.assertEqual(f.read(), "cd" * 32 + "\n")

class Robustness(ServiceTest):
    def test_second_agent_on_the_same_port_fails(self):
        other = AgentEnv()
        self.addCleanup(other.cleanup)
        proc = other.run("serve", timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode(),
                         f"vorlane-agent serve: listening on 127.0.0.1:8893 (key at "
                         f"{other.key_file})\n"
                         "vorlane-agent serve: listen tcp 127.0.0.1:8893: bind: address already in "
                         "use\n")
        self.assertTrue(self.agent.alive())

    def test_idle_and_slow_clients_leave_health_answering(self):
        idle = []
        for _ in range(32):
            conn = self.agent.connection(timeout=10)
            self.assertEqual(self.agent.request("GET", "/health", key=False, conn=conn)[0], 200)
            idle.append(conn)  # kept open and silent
        slow = []
        for partial in [b"GET /heal", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ",
                        b"POST /input HTTP/1.1\r\nContent-Length: 100\r\nX-Vorlane-Agent-Key: " +
                        self.agent.key.encode() + b"\r\n\r\n[{"]:
            s = socket.create_connection((HOST, PORT))
            s.sendall(partial)
            slow.append(s)
        start = time.time()
        for _ in range(5):
            self.assertEqual(self.agent.request("GET", "/health", key=False)[0], 200)
        self.assertLess(time.time() - start, 5)
        for conn in idle:  # the idle connections still work
            self.assertEqual(self.agent.request("GET", "/health", key=False, conn=conn)[0], 200)
            conn.close()
        for s in slow:
            s.close()

    def test_client_leaving_mid_answer(self):
        for _ in range(5):
            s = socket.create_connection((HOST, PORT))
            s.sendall(b"GET /screenshot HTTP/1.1\r\nHost: x\r\nX-Vorlane-Agent-Key: " +
                      self.agent.key.encode() + b"\r\n\r\n")
            s.recv(100)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset while the PNG is still being sent
        for _ in range(3):
            s = socket.create_connection((HOST, PORT))
            s.sendall(b"POST /input HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                      b"X-Vorlane-Agent-Key: " + self.agent.key.encode() + b"\r\n\r\n[")
            s.close()
        time.sleep(0.2)
        self.assertTrue(self.agent.alive())
        self.assertEqual(self.agent.request("GET", "/health", key=False)[0], 200)
        self.assertNoShotFiles()


if __name__ == "__main__":
    unittest.main()
