"""Shared helpers of the end-to-end tests: a private environment for one agent (home,
key file, simulated desktop, stand-in platform programs), running commands, starting
and stopping the service on 127.0.0.1:8893, and speaking HTTP to it."""

import functools
import http.client
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
PORT = 8893
KEY_HEADER = "X-Vorlane-Agent-Key"


def agent_bin():
    path = os.environ.get("VORLANE_AGENT_BIN")
    if not path:
        raise RuntimeError("VORLANE_AGENT_BIN is not set")
    return os.path.abspath(path)


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the agent under test is a sanitizer build. Its allocator keeps freed memory in
    quarantine and adds shadow memory, so resident-memory bounds say nothing there; those
    builds check the same paths for memory errors instead."""
    with open(agent_bin(), "rb") as f:
        data = f.read()
    return any(name in data for name in (b"libasan.so", b"libtsan.so", b"__asan_init",
                                         b"__tsan_init"))


def memory_kb(pid, field):
    """A memory figure of /proc/PID/status ("VmRSS", "VmHWM") in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class AgentEnv:
    """A temporary world for one test: HOME, the key file, VORLANE_SIM_ROOT with stand-in
    programs that record their arguments, VORLANE_SIM_LOG and TMPDIR. Call cleanup()."""

    def __init__(self, desktop=None):
        self.root = tempfile.mkdtemp(prefix="vorlane-e2e-")
        self.home = os.path.join(self.root, "home")
        self.sim_root = os.path.join(self.root, "sim")
        self.tmpdir = os.path.join(self.root, "tmp")
        self.sim_log = os.path.join(self.root, "sim.log")
        self.key_file = os.path.join(self.root, "keys", "agent.key")
        for d in (self.home, self.sim_root, self.tmpdir):
            os.makedirs(d)
        self.extra = {}
        if desktop is not None:
            self.set_desktop(desktop)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def set_desktop(self, desktop):
        path = os.path.join(self.root, "desktop.json")
        with open(path, "w") as f:
            json.dump(desktop, f)
        self.extra["VORLANE_SIM_DESKTOP"] = path

    def env(self, **overrides):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VORLANE_") or k == "VORLANE_AGENT_BIN"}
        env.update({
            "HOME": self.home,
            "VORLANE_NATIVE_KEY_FILE": self.key_file,
            "VORLANE_SIM_ROOT": self.sim_root,
            "VORLANE_SIM_LOG": self.sim_log,
            "TMPDIR": self.tmpdir,
        })
        env.update(self.extra)
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def standin(self, fixed_path, exit_code=0, stdout=""):
        """Places a program at the simulated `fixed_path` (e.g. "/usr/bin/open") that
        appends its arguments as one JSON line to a record file and exits with
        `exit_code`. Returns the record file's path. Where its standard input, output and
        error led goes to a second record (see streams())."""
        target = os.path.join(self.sim_root, fixed_path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        record = target + ".calls"
        script = (
            "#!/usr/bin/env python3\n"
            "import json, os, sys\n"
            f"with open({record!r}, 'a') as f:\n"
            "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
            f"with open({record + '.streams'!r}, 'a') as f:\n"
            "    f.write(json.dumps([os.readlink(f'/proc/self/fd/{n}') for n in (0, 1, 2)])"
            " + '\\n')\n"
            f"sys.stdout.write({stdout!r})\n"
            f"sys.exit({exit_code})\n")
        with open(target, "w") as f:
            f.write(script)
        os.chmod(target, stat.S_IRWXU)
        return record

    @staticmethod
    def calls(record):
        if not os.path.exists(record):
            return []
        with open(record) as f:
            return [json.loads(line) for line in f if line.strip()]

    @staticmethod
    def streams(record):
        """For each call of a stand-in, what its standard input, output and error were
        connected to, e.g. ["/dev/null", "/dev/null", "/dev/null"]."""
        return AgentEnv.calls(record + ".streams")

    def sim_events(self):
        if not os.path.exists(self.sim_log):
            return []
        with open(self.sim_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def read_key(self):
        with open(self.key_file) as f:
            return f.read().strip().lower()

    def run(self, *args, env=None, cwd=None, timeout=60):
        """Runs one command; returns the CompletedProcess (bytes output)."""
        return subprocess.run([agent_bin(), *args], env=env or self.env(), cwd=cwd or self.root,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def port_in_use():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((HOST, PORT)) == 0


class PortTaken(RuntimeError):
    """Another process holds port 8893."""


def wait_port_free(timeout=10):
    deadline = time.time() + timeout
    while port_in_use():
        if time.time() > deadline:
            raise RuntimeError(f"port {PORT} stays in use")
        time.sleep(0.05)


class Agent:
    """The service of one AgentEnv, started with start() and ended with stop()."""

    def __init__(self, env, args=("serve",), environ=None, executable=None):
        self.env = env
        self.args = list(args)
        self.environ = environ
        self.executable = executable or agent_bin()
        self.proc = None
        self.pid = None  # the service's own pid, once it answers
        self.stderr_path = os.path.join(env.root, "agent.stderr")
        self.key = None

    def start(self, timeout=15, port_wait=120):
        """Starts the service and waits until it answers "/health" with its own pid. Another
        agent holding the port (a neighbouring test run) is waited out for `port_wait`."""
        deadline = time.time() + port_wait
        while True:
            wait_port_free(timeout=port_wait)
            try:
                return self._start_once(timeout)
            except PortTaken:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def _start_once(self, timeout):
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.executable, *self.args],
                                     env=self.environ or self.env.env(), cwd=self.env.root,
                                     stdout=subprocess.PIPE, stderr=self._stderr)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                err = self.stderr()
                self.stop()
                if "address already in use" in err:
                    raise PortTaken(err)
                raise RuntimeError(f"agent exited: {err}")
            try:
                status, _, body = self.request("GET", "/health", key=False)
                if status == 200 and self._ours(json.loads(body)["pid"]):
                    self.pid = json.loads(body)["pid"]
                    self.key_path = self._announced_key_path()
                    with open(self.key_path) as f:
                        self.key = f.read().strip().lower()
                    return self
            except (OSError, http.client.HTTPException, ValueError, KeyError):
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("agent did not answer on port 8893")

    def _ours(self, pid):
        """Whether the answering service is the process started, or its child when the
        executable is a wrapper that starts the agent (a tracer, say)."""
        if pid == self.proc.pid:
            return True
        try:
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().rsplit(")", 1)[1].split()[1]) == self.proc.pid
        except (OSError, ValueError, IndexError):
            return False

    def _announced_key_path(self):
        # "vorlane-agent serve: listening on 127.0.0.1:8893 (key at PATH)"
        line = self.stderr().splitlines()[0]
        marker = "(key at "
        return line[line.index(marker) + len(marker):-1]

    def stop(self):
        if self.proc is None:
            return
        if self.pid not in (None, self.proc.pid) and self.proc.poll() is None:
            # A wrapper ends with the agent it started.
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stdout = self.proc.stdout.read()
        self.proc.stdout.close()
        self._stderr.close()
        self.proc = None
        self.pid = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def connection(self, timeout=30):
        return http.client.HTTPConnection(HOST, PORT, timeout=timeout)

    def request(self, method, path, body=None, key=True, headers=None, conn=None, timeout=30):
        """Returns (status, headers as a lower-cased dict, body bytes)."""
        hdrs = dict(headers or {})
        if key is True:
            hdrs[KEY_HEADER] = self.key
        elif isinstance(key, str):
            hdrs[KEY_HEADER] = key
        own = conn is None
        conn = conn or self.connection(timeout)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            if own:
                conn.close()

    def json(self, method, path, body=None, key=True, headers=None):
        status, hdrs, data = self.request(method, path, body, key, headers)
        return status, json.loads(data) if data else None, hdrs, data
