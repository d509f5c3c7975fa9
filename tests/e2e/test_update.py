"""Self-update through the real binary: the update endpoints, the background check, and
the apply and rollback commands, against a manifest server run by the test.

The binary is copied into a temporary install root (the folder holding the executable),
so staging, apply and rollback work on the copy. Manifests are signed here with hmac and
hashlib over the canonical text, independently of the agent's own code."""

import fcntl
import hashlib
import hmac
import http.server
import json
import os
import shutil
import socket
import stat
import subprocess
import threading
import time
import unittest

from agentproc import Agent, AgentEnv, agent_bin

KEY = "e2e signing key "  # the trailing blank is part of the key
CHANNEL = "stable"
TARGET = "macos-arm64"
CURRENT = "0.1.3"
POST_ONLY = b'{"error":"POST only","ok":false}'
GET_ONLY = b'{"error":"GET only","ok":false}'
CHECK_REFUSAL = b'{"error":"body must include \'manifest\' (a URL/path) or \'manifest_url\'","ok":false}'
STAGE_REFUSAL = (b'{"error":"body must include \'manifest\' (a URL/path/object) or '
                 b'\'manifest_url\'","ok":false}')
APPLY_REFUSAL = (b'{"apply_requires_external_supervisor":true,"command":"vorlane-agent '
                 b'selfupdate-apply --supervisor launchd","error":"apply must run outside the '
                 b'request-serving agent","ok":false}')


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def canonical_text(manifest):
    lines = ["vorlane-daemon-update-v1",
             "version=" + manifest["version"],
             "channel=" + manifest["channel"],
             "target=" + manifest["target"]]
    entries = sorted(manifest["files"], key=lambda f: f["path"].encode())
    for f in entries:
        lines.append("%s\t%d\t%s\t%s" % (f["path"], f["size"], f["sha256"].lower(), f["url"]))
    return ("\n".join(lines) + "\n").encode()


def sign(manifest, key=KEY):
    manifest["signature"] = hmac.new(key.encode(), canonical_text(manifest),
                                     hashlib.sha256).hexdigest()
    return manifest


class ManifestServer:
    """Serves `files` (path -> bytes) on 127.0.0.1 at an ephemeral port; other paths get
    404. A path in `stalls` waits for its event before answering 503."""

    def __init__(self):
        self.files = {}
        self.stalls = {}
        self.arrived = {}
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path in owner.stalls:
                    owner.arrived[self.path].set()
                    owner.stalls[self.path].wait(60)
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = owner.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def stall(self, path):
        self.stalls[path] = threading.Event()
        self.arrived[path] = threading.Event()
        return self.url(path)

    def close(self):
        for event in self.stalls.values():
            event.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class UpdateTest(unittest.TestCase):
    """An install root holding a copy of the binary and a file the update replaces, and a
    server publishing version 0.2.0 of both plus a new file."""

    def setUp(self):
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)
        self.server = ManifestServer()
        self.addCleanup(self.server.close)
        self.install = os.path.join(self.env.root, "install")
        os.makedirs(os.path.join(self.install, "config"))
        self.exe = os.path.join(self.install, "vorlane-agent")
        shutil.copy2(agent_bin(), self.exe)
        with open(self.exe, "rb") as f:
            self.old_exe = f.read()
        self.write_live("config/defaults.json", b'{"old":true}')
        self.real = os.path.realpath(self.install)
        self.state_path = os.path.join(self.install, ".selfupdate-state.json")
        # Bytes after the end of an ELF image are never loaded, so the new "binary" runs.
        self.payloads = {
            "vorlane-agent": self.old_exe + b"\n# vorlane-agent 0.2.0\n",
            "config/defaults.json": b'{"new":true}',
            "lib/extra.dat": b"extra",
        }
        self.manifest_url = self.publish("0.2.0")

    def write_live(self, rel, data):
        path = os.path.join(self.install, rel)
        with open(path, "wb") as f:
            f.write(data)

    def live_tree(self):
        """Every file outside the engine's own ".selfupdate-*" entries, with the digest of
        its bytes and its permission bits."""
        tree = {}
        for dirpath, dirnames, filenames in os.walk(self.install):
            if dirpath == self.install:
                dirnames[:] = [d for d in dirnames if not d.startswith(".selfupdate-")]
            for name in filenames:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.install)
                if rel.startswith(".selfupdate-"):
                    continue
                with open(path, "rb") as f:
                    tree[rel] = (sha256(f.read()), stat.S_IMODE(os.lstat(path).st_mode))
        return tree

    def read_live(self, rel):
        with open(os.path.join(self.install, rel), "rb") as f:
            return f.read()

    def publish(self, version, key=KEY, channel=CHANNEL, name="/manifest.json", payloads=None):
        files = []
        for rel, data in (payloads or self.payloads).items():
            path = "/payload/%s/%s" % (version, rel)
            self.server.files[path] = data
            files.append({"path": rel, "sha256": sha256(data), "url": self.server.url(path),
                          "size": len(data)})
        manifest = sign({"version": version, "channel": channel, "target": TARGET,
                         "files": files}, key)
        self.server.files[name] = json.dumps(manifest).encode()
        return self.server.url(name)

    def environ(self, enabled=False, interval="1"):
        return self.env.env(VORLANE_AGENT_SELFUPDATE_MANIFEST=self.manifest_url,
                            VORLANE_AGENT_SELFUPDATE_HMAC_KEY=KEY,
                            VORLANE_AGENT_SELFUPDATE_TARGET=TARGET,
                            VORLANE_AGENT_SELFUPDATE_INTERVAL_S=interval,
                            VORLANE_AGENT_SELFUPDATE=None if enabled else "0")

    def start(self, **kw):
        agent = Agent(self.env, environ=self.environ(**kw), executable=self.exe).start()
        self.addCleanup(agent.stop)
        return agent

    def run_exe(self, *args):
        proc = subprocess.run([self.exe, *args], env=self.environ(), cwd=self.env.root,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stdout

    def state(self):
        with open(self.state_path, "rb") as f:
            return f.read()

    def stage(self, agent):
        status, body, _, raw = agent.json("POST", "/update/stage",
                                          json.dumps({"manifest": self.manifest_url}))
        self.assertEqual(status, 200, raw)
        return body

    def status(self, agent):
        status, body, _, raw = agent.json("GET", "/update/status")
        self.assertEqual(status, 200)
        return body, raw

    def auto_check(self, enabled, checks=0, last_check=None, last_error=None, interval=1):
        return {"channel": CHANNEL, "checks": checks, "enabled": enabled, "interval_s": interval,
                "last_check": last_check, "last_error": last_error,
                "manifest_url": self.manifest_url, "target": TARGET, "trust_configured": True}


class StatusCheckAndStage(UpdateTest):
    def test_status_before_anything(self):
        agent = self.start()
        _, raw = self.status(agent)
        self.assertEqual(raw, compact({
            "auto_check": self.auto_check(False), "backup_root": self.install + "/.selfupdate-backup",
            "current_version": CURRENT, "ok": True, "root": self.install,
            "staging_root": self.install + "/.selfupdate-staging", "update_state": None}))

    def test_status_with_nothing_configured(self):
        environ = self.env.env(VORLANE_AGENT_SELFUPDATE_INTERVAL_S="junk")
        agent = Agent(self.env, environ=environ, executable=self.exe).start()
        self.addCleanup(agent.stop)
        body, _ = self.status(agent)
        self.assertEqual(body["auto_check"], {
            "channel": "stable", "checks": 0, "enabled": False, "interval_s": 21600,
            "last_check": None, "last_error": None, "manifest_url": None, "target": "",
            "trust_configured": False})
        time.sleep(1.5)
        agent.stop()
        self.assertEqual(agent.stderr().count("\n"), 1, agent.stderr())

    def test_check_then_stage_over_http(self):
        agent = self.start()
        for body in [{"manifest": self.manifest_url},
                     {"manifest": "", "manifest_url": self.manifest_url},
                     {"MANIFEST": self.manifest_url, "manifest_url": "/nowhere"}]:
            status, _, raw = agent.request("POST", "/update/check", json.dumps(body))
            self.assertEqual((status, raw), (200, compact({
                "current_version": CURRENT, "manifest_version": "0.2.0", "ok": True,
                "update_available": True})))
        self.assertFalse(os.path.exists(self.state_path))

        staged = self.stage(agent)
        self.assertEqual(sorted(staged), ["files", "ok", "staging_dir", "version"])
        self.assertEqual(staged["files"], list(self.payloads))
        self.assertEqual(staged["version"], "0.2.0")
        parent, name = os.path.split(staged["staging_dir"])
        self.assertEqual(parent, self.real + "/.selfupdate-staging")
        self.assertRegex(name, r"^v0\.2\.0-\d+-%d$" % agent.proc.pid)
        for rel, data in self.payloads.items():
            with open(os.path.join(staged["staging_dir"], rel), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertEqual(self.read_live("config/defaults.json"), b'{"old":true}')

        state = json.loads(self.state())
        self.assertEqual(list(state), ["schema_version", "phase", "version", "channel", "target",
                                       "manifest_sha256", "staging_dir", "file_count",
                                       "updated_at"])
        self.assertEqual((state["phase"], state["version"], state["file_count"]),
                         ("staged", "0.2.0", 3))
        manifest = json.loads(self.server.files["/manifest.json"])
        self.assertEqual(state["manifest_sha256"], sha256(canonical_text(manifest)))
        body, raw = self.status(agent)
        self.assertTrue(raw.endswith(b',"update_state":' + self.state() + b"}"), raw)
        self.assertEqual(body["auto_check"]["checks"], 0)

    def test_same_version_is_not_available(self):
        url = self.publish(CURRENT, name="/same.json")
        agent = self.start()
        status, _, raw = agent.request("POST", "/update/check", json.dumps({"manifest": url}))
        self.assertEqual((status, raw), (200, compact({
            "current_version": CURRENT, "manifest_version": CURRENT, "ok": True,
            "update_available": False})))


class BackgroundCheck(UpdateTest):
    def wait_for(self, agent, predicate, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            body, _ = self.status(agent)
            if predicate(body):
                return body
            time.sleep(0.1)
        self.fail("status never satisfied the condition: %r\n%s" % (body, agent.stderr()))

    def test_loop_stages_a_newer_version_then_refuses_to_stage_again(self):
        started = int(time.time())
        agent = self.start(enabled=True)
        body = self.wait_for(agent, lambda b: b["auto_check"]["checks"] >= 3)
        self.assertEqual(body["update_state"]["phase"], "staged")
        self.assertEqual(body["auto_check"]["last_error"], None)
        self.assertGreaterEqual(body["auto_check"]["last_check"], started)
        self.assertTrue(body["auto_check"]["enabled"])
        staging_dir = body["update_state"]["staging_dir"]
        with open(os.path.join(staging_dir, "lib/extra.dat"), "rb") as f:
            self.assertEqual(f.read(), b"extra")
        agent.stop()

        lines = agent.stderr().splitlines()
        self.assertTrue(lines[0].startswith("vorlane-agent serve: listening on 127.0.0.1:8893"))
        found = "vorlane-agent: self-update found 0.1.3 -> 0.2.0, staging"
        self.assertEqual(lines[1:3], [
            found, "vorlane-agent: self-update staged 0.1.3 -> 0.2.0 at %s; external launchd "
            "apply required" % staging_dir])
        self.assertEqual(lines[3:5], [
            found, "WARNING: vorlane-agent not staging 0.2.0: unresolved prior update state staged"])
        self.assertEqual(len(os.listdir(os.path.join(self.install, ".selfupdate-staging"))), 1)

    def test_failed_checks_are_reported_and_counted(self):
        self.manifest_url = self.publish("0.2.0", key="not the configured key", name="/bad.json")
        agent = self.start(enabled=True)
        body = self.wait_for(agent, lambda b: b["auto_check"]["checks"] >= 2)
        self.assertEqual(body["auto_check"]["last_error"], "manifest signature verification failed")
        self.assertEqual(body["update_state"], None)
        agent.stop()
        lines = agent.stderr().splitlines()[1:]
        self.assertGreaterEqual(len(lines), 2)
        self.assertEqual(set(lines), {
            "WARNING: vorlane-agent self-update check failed: manifest signature verification failed"})

    def test_a_tampered_payload_fails_the_stage_but_not_the_check(self):
        data = self.payloads["lib/extra.dat"]
        self.publish("0.2.0")
        self.server.files["/payload/0.2.0/lib/extra.dat"] = b"EXTRA"
        agent = self.start(enabled=True)
        body = self.wait_for(agent, lambda b: b["auto_check"]["checks"] >= 1 and
                             b["auto_check"]["last_error"] is not None)
        message = ("checksum mismatch for lib/extra.dat: manifest says %s, downloaded file is %s "
                   "-- refusing to stage a corrupt/tampered payload" % (sha256(data),
                                                                        sha256(b"EXTRA")))
        self.assertEqual(body["auto_check"]["last_error"], message)
        self.assertEqual(body["update_state"], None)
        agent.stop()
        self.assertIn("WARNING: vorlane-agent self-update stage failed: " + message,
                      agent.stderr().splitlines())
        self.assertEqual(os.listdir(os.path.join(self.install, ".selfupdate-staging")), [])


class ApplyAndRollback(UpdateTest):
    def test_apply_and_rollback_by_command_with_the_refused_repeats(self):
        agent = self.start()
        staging_dir = self.stage(agent)["staging_dir"]
        agent.stop()

        code, out = self.run_exe("selfupdate-apply", "--supervisor", "launchd")
        self.assertEqual(code, 0, out)
        state = json.loads(self.state())
        self.assertEqual(state["phase"], "applied_restart_required")
        self.assertEqual(state["supervisor"], "launchd")
        self.assertEqual(out, compact({
            "backup_dir": state["backup_dir"], "ok": True, "restart_required": True,
            "supervisor": "launchd", "swapped": list(self.payloads), "version": "0.2.0"}) + b"\n")
        self.assertTrue(state["backup_dir"].startswith(self.real + "/.selfupdate-backup/backup-"))
        for rel, data in self.payloads.items():
            self.assertEqual(self.read_live(rel), data)
            self.assertFalse(os.path.exists(os.path.join(staging_dir, rel)))
        with open(os.path.join(state["backup_dir"], ".absent.json"), "rb") as f:
            self.assertEqual(f.read(), b'["lib/extra.dat"]')
        self.assertTrue(os.stat(self.exe).st_mode & stat.S_IXUSR)

        self.assertEqual(self.run_exe("selfupdate-apply", "--supervisor", "launchd"), (
            1, b'{"error":"no verified staged update is ready","ok":false}\n'))

        # The restarted agent still reports 0.1.3: the record stays until a newer version
        # shows up, and the updated executable serves.
        agent = self.start()
        body, _ = self.status(agent)
        self.assertEqual(body["update_state"]["phase"], "applied_restart_required")
        agent.stop()

        code, out = self.run_exe("selfupdate-rollback", "x", "--supervisor", "launchd", "y")
        self.assertEqual((code, out), (0, compact({
            "ok": True, "restart_required": True, "restored": list(self.payloads),
            "supervisor": "launchd"}) + b"\n"))
        self.assertEqual(self.read_live("vorlane-agent"), self.old_exe)
        self.assertEqual(self.read_live("config/defaults.json"), b'{"old":true}')
        self.assertFalse(os.path.exists(os.path.join(self.install, "lib/extra.dat")))
        state = json.loads(self.state())
        self.assertEqual((state["phase"], state["file_count"]), ("rolled_back_restart_required", 3))

        self.assertEqual(self.run_exe("selfupdate-rollback", "--supervisor", "launchd"), (
            1, b'{"error":"no applied update is available to roll back","ok":false}\n'))

    def test_supervisor_refusals_touch_nothing(self):
        agent = self.start()
        self.stage(agent)
        agent.stop()
        before = self.state()
        cases = [
            ("selfupdate-apply", [], "vorlane-agent staged updates require --supervisor launchd"),
            ("selfupdate-apply", ["--supervisor=launchd"],
             "vorlane-agent staged updates require --supervisor launchd"),
            ("selfupdate-apply", ["--supervisor", "launchd", "--supervisor", "systemd"],
             "vorlane-agent staged updates require --supervisor launchd"),
            ("selfupdate-rollback", ["--supervisor"],
             "vorlane-agent rollback requires --supervisor launchd"),
            ("selfupdate-rollback", ["--supervisor", "LAUNCHD"],
             "vorlane-agent rollback requires --supervisor launchd"),
        ]
        for command, args, message in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.run_exe(command, *args),
                                 (1, compact({"error": message, "ok": False}) + b"\n"))
        self.assertEqual(self.state(), before)
        self.assertFalse(os.path.exists(os.path.join(self.install, ".selfupdate-backup")))

    def test_a_payload_changed_between_stage_and_apply_is_refused(self):
        agent = self.start()
        staging_dir = self.stage(agent)["staging_dir"]
        agent.stop()
        tampered = b'{"bad":true}'
        self.assertEqual(len(tampered), len(self.payloads["config/defaults.json"]))
        with open(os.path.join(staging_dir, "config/defaults.json"), "wb") as f:
            f.write(tampered)

        code, out = self.run_exe("selfupdate-apply", "--supervisor", "launchd")
        message = "staged file checksum drifted for config/defaults.json (expected %s got %s)" % (
            sha256(self.payloads["config/defaults.json"]), sha256(tampered))
        self.assertEqual((code, out), (1, compact({"error": message, "ok": False}) + b"\n"))
        self.assertEqual(json.loads(self.state())["phase"], "apply_failed")
        self.assertEqual(self.read_live("vorlane-agent"), self.old_exe)
        self.assertEqual(self.read_live("config/defaults.json"), b'{"old":true}')

        # Nothing was swapped, so the rollback has nothing to restore.
        self.assertEqual(self.run_exe("selfupdate-rollback", "--supervisor", "launchd"), (
            0, b'{"ok":true,"restart_required":true,"restored":[],"supervisor":"launchd"}\n'))


class OneAtATime(UpdateTest):
    """Apply and rollback hold an exclusive lock on ".selfupdate-lock" in the install root
    for their whole run, and staging holds it shared while it records. Apply and rollback
    wait up to 5 s for a lock held elsewhere, then refuse and change nothing; a staging
    refuses at once."""

    LOCK_WAIT = 5

    def apply_process(self):
        return subprocess.Popen([self.exe, "selfupdate-apply", "--supervisor", "launchd"],
                                env=self.environ(), cwd=self.env.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_a_held_lock_refuses_apply_rollback_and_staging_then_one_of_two_applies_wins(self):
        old_tree = self.live_tree()
        agent = self.start()
        self.stage(agent)
        staged = self.state()
        busy = compact({"error": "another update apply, rollback or staging is in progress "
                                 "(%s is locked)" % os.path.join(self.real, ".selfupdate-lock"),
                        "ok": False})

        # Held here exactly as a running apply holds it.
        fd = os.open(os.path.join(self.install, ".selfupdate-lock"), os.O_RDONLY | os.O_CREAT,
                     0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for command in ("selfupdate-apply", "selfupdate-rollback"):
                with self.subTest(command=command):
                    began = time.time()
                    self.assertEqual(self.run_exe(command, "--supervisor", "launchd"),
                                     (1, busy + b"\n"))
                    waited = time.time() - began
                    self.assertGreaterEqual(waited, self.LOCK_WAIT - 0.5, "refused unwaited")
                    self.assertLess(waited, self.LOCK_WAIT + 15, "waited past its bound")
            status, _, _, raw = agent.json("POST", "/update/stage",
                                           json.dumps({"manifest": self.manifest_url}))
            self.assertEqual((status, raw), (400, busy))
            self.assertEqual(self.state(), staged)
            self.assertEqual(self.live_tree(), old_tree)
            self.assertFalse(os.path.exists(os.path.join(self.install, ".selfupdate-backup")))
        finally:
            os.close(fd)
        agent.stop()

        # Two applies started together: exactly one swaps the files, the other is refused
        # by the lock, or by the phase check when it comes after the winner has finished.
        procs = [self.apply_process() for _ in range(2)]
        results = [(p.communicate(timeout=60)[0], p.returncode) for p in procs]
        winners = [out for out, code in results if code == 0]
        losers = [out for out, code in results if code != 0]
        self.assertEqual(len(winners), 1, results)
        self.assertEqual(len(losers), 1, results)
        self.assertIn(losers[0], (busy + b"\n", compact({
            "error": "no verified staged update is ready", "ok": False}) + b"\n"))
        self.assertEqual([code for _, code in results if code != 0], [1])
        state = json.loads(self.state())
        self.assertEqual(state["phase"], "applied_restart_required")
        self.assertEqual(json.loads(winners[0])["backup_dir"], state["backup_dir"])
        for rel, data in self.payloads.items():
            self.assertEqual(self.read_live(rel), data)

        self.assertEqual(self.run_exe("selfupdate-rollback", "--supervisor", "launchd"), (
            0, compact({"ok": True, "restart_required": True, "restored": list(self.payloads),
                        "supervisor": "launchd"}) + b"\n"))
        self.assertEqual(self.live_tree(), old_tree)

    def test_an_apply_started_during_a_short_shared_hold_waits_and_applies(self):
        """A supervisor started by a staging's record change lands on that staging's hold."""
        agent = self.start()
        self.stage(agent)
        agent.stop()
        fd = os.open(os.path.join(self.install, ".selfupdate-lock"), os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            began = time.time()
            proc = self.apply_process()
            time.sleep(1)
            self.assertIsNone(proc.poll(), "the apply did not wait for the hold")
        finally:
            os.close(fd)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertGreaterEqual(time.time() - began, 1)
        self.assertEqual(json.loads(self.state())["phase"], "applied_restart_required")
        for rel, data in self.payloads.items():
            self.assertEqual(self.read_live(rel), data)

    def test_the_lock_file_is_readable_by_all_after_a_refused_apply(self):
        """A root supervisor creates the file; a service running as another user must still
        open it, even when the supervisor's umask is strict."""
        proc = subprocess.run([self.exe, "selfupdate-apply", "--supervisor", "launchd"],
                              env=self.environ(), cwd=self.env.root, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60,
                              preexec_fn=lambda: os.umask(0o077))
        self.assertEqual((proc.returncode, proc.stdout), (
            1, b'{"error":"no verified staged update is ready","ok":false}\n'))
        lock = os.path.join(self.install, ".selfupdate-lock")
        self.assertEqual(stat.S_IMODE(os.lstat(lock).st_mode), 0o644)


class EndpointRefusals(UpdateTest):
    def setUp(self):
        super().setUp()
        self.agent = self.start()

    def post(self, path, body):
        status, _, raw = self.agent.request("POST", path, body)
        return status, raw

    def test_bodies_naming_no_source(self):
        for body in ["", "  \n", "{}", "null", "not json", "[]", '{"manifest":{"version":"1"}}',
                     '{"manifest":7}', '{"manifest":"","manifest_url":""}']:
            with self.subTest(body=body):
                self.assertEqual(self.post("/update/check", body), (400, CHECK_REFUSAL))
                self.assertEqual(self.post("/update/stage", body), (400, STAGE_REFUSAL))

    def test_methods(self):
        for method in ["GET", "PUT", "DELETE", "post"]:
            for path in ["/update/check", "/update/stage", "/update/apply"]:
                with self.subTest(method=method, path=path):
                    status, hdrs, raw = self.agent.request(method, path, "{}")
                    self.assertEqual((status, raw), (405, POST_ONLY))
                    self.assertEqual(hdrs["content-type"], "application/json")
            status, _, raw = self.agent.request(method, "/update/status")
            self.assertEqual(status, 200)
            self.assertTrue(raw.startswith(b'{"auto_check":'))
        status, _, _ = self.agent.request("HEAD", "/update/health")
        self.assertEqual(status, 405)
        self.assertEqual(self.agent.request("POST", "/update/health")[::2], (405, GET_ONLY))
        status, _, raw = self.agent.request("GET", "/update/health")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(raw)["version"], CURRENT)

    def test_apply_always_refuses(self):
        for body in ["", json.dumps({"manifest": self.manifest_url}), "garbage"]:
            self.assertEqual(self.post("/update/apply", body), (409, APPLY_REFUSAL))

    def test_engine_errors_are_400(self):
        wrong_key = self.publish("0.2.0", key="other", name="/wrong-key.json")
        beta = self.publish("0.2.0", channel="beta", name="/beta.json")
        missing = self.server.url("/missing.json")
        self.server.files["/garbage.json"] = b"{not json"
        for url, message in [
                (wrong_key, "manifest signature verification failed"),
                (beta, 'manifest channel "beta" does not match configured channel "stable"'),
                (missing, "fetch manifest: HTTP 404 from " + missing),
                ("/dev/zero", "fetch manifest: /dev/zero is a character device, not a regular "
                              "file or a FIFO")]:
            for path in ["/update/check", "/update/stage"]:
                with self.subTest(url=url, path=path):
                    self.assertEqual(self.post(path, json.dumps({"manifest": url})),
                                     (400, compact({"error": message, "ok": False})))
        status, raw = self.post("/update/check",
                                json.dumps({"manifest": self.server.url("/garbage.json")}))
        self.assertEqual(status, 400)
        self.assertTrue(raw.startswith(b'{"error":"manifest is not valid JSON: '), raw)

        data = self.payloads["lib/extra.dat"]
        self.server.files["/payload/0.2.0/lib/extra.dat"] = b"EXTRA"
        self.assertEqual(self.post("/update/stage", json.dumps({"manifest": self.manifest_url})), (
            400, compact({"error": "checksum mismatch for lib/extra.dat: manifest says %s, "
                                   "downloaded file is %s -- refusing to stage a "
                                   "corrupt/tampered payload" % (sha256(data), sha256(b"EXTRA")),
                          "ok": False})))
        self.assertFalse(os.path.exists(self.state_path))

    def test_file_system_and_transport_errors_are_502(self):
        missing = os.path.join(self.env.root, "absent", "manifest.json")
        for path in ["/update/check", "/update/stage"]:
            self.assertEqual(self.post(path, json.dumps({"manifest": missing})), (
                502, compact({"error": "open %s: no such file or directory" % missing,
                              "ok": False})))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = "http://127.0.0.1:%d/manifest.json" % s.getsockname()[1]
        status, raw = self.post("/update/check", json.dumps({"manifest": closed}))
        self.assertEqual(status, 502, raw)

    def test_a_stalled_manifest_server_blocks_no_other_request(self):
        url = self.server.stall("/stalled.json")
        answer = {}

        def check():
            answer["check"] = self.post("/update/check", json.dumps({"manifest": url}))

        worker = threading.Thread(target=check)
        worker.start()
        self.assertTrue(self.server.arrived["/stalled.json"].wait(10))
        for method, path, want in [("GET", "/update/status", 200), ("GET", "/health", 200),
                                   ("GET", "/update/health", 200), ("POST", "/update/apply", 409)]:
            began = time.time()
            status, _, _ = self.agent.request(method, path, key=path != "/health")
            self.assertEqual(status, want)
            self.assertLess(time.time() - began, 5)
        self.assertTrue(worker.is_alive())
        self.server.stalls["/stalled.json"].set()
        worker.join(30)
        self.assertEqual(answer["check"], (400, compact({
            "error": "fetch manifest: HTTP 503 from " + url, "ok": False})))


if __name__ == "__main__":
    unittest.main()
