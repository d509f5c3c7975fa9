"""The service of the real binary against hostile local clients: bodies held back, lengths
that lie, chunk lines and trailers that never end, very long header fields, heads of a great
many empty fields, heads of small fields past the limit, transfer codings the server cannot
read, accepts that fail for a moment. Every answer owed is still given, the service goes on
answering, and its memory stays bounded."""

import os
import select
import shutil
import socket
import subprocess
import threading
import time
import unittest

import agentproc
from agentproc import HOST, PORT, Agent, AgentEnv

KEY_REFUSAL = b'{"error":"missing or wrong X-Vorlane-Agent-Key","ok":false}'
TOO_LARGE = b'{"error":"http: request body too large","ok":false}'
FRAMING = b'{"error":"http: chunk line or trailer too long","ok":false}'
HUGE = b"Content-Length: 1000000000000\r\n\r\n"
CHUNKED = b"Transfer-Encoding: chunked\r\n\r\n"
MIB = 1 << 20
# 1,048,000 bytes of head in fields that hold nothing: under the limit.
EMPTY_FIELDS = b"A:\r\n" * 262000
# A body that is itself a request: it must never be served.
HIDDEN = b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def rss_kib(pid):
    return agentproc.memory_kb(pid, "VmRSS")


class Exchange:
    """One raw connection: sends `head` (and then `stream` from a thread, ignoring the
    server closing on it), reads one answer and tells whether the server then closed."""

    def __init__(self, head, stream=None, timeout=30):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.buf = b""
        self.sock.sendall(head)
        self.sender = None
        if stream is not None:
            self.sender = threading.Thread(target=self._send, args=(stream,), daemon=True)
            self.sender.start()

    def _send(self, stream):
        try:
            for piece in stream:
                self.sock.sendall(piece)
        except OSError:
            pass

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def answer(self):
        """(status, body) of the next answer."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(head.split(b" ")[1]), body

    def closed(self):
        """True once the server has closed the connection (a reset counts: the server may
        give up on a client that keeps sending); False when it stays open."""
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            return True
        except OSError:
            return False

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()
        if self.sender:
            self.sender.join(timeout=30)


def endless(prefix, total=15 * MIB):
    """`prefix`, then bytes of a line that never ends, `total` of them in 64 KiB pieces."""
    yield prefix
    piece = b"a" * 65536
    for _ in range(total // len(piece)):
        yield piece


class HostileClients(unittest.TestCase):
    def setUp(self):
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)
        self.opens = self.env.standin("/usr/bin/open")
        self.agent = Agent(self.env).start()
        self.addCleanup(self.agent.stop)
        self.key = b"X-Vorlane-Agent-Key: " + self.agent.key.encode() + b"\r\n"
        # Warm the service up so the idle figure includes what any request costs.
        for _ in range(5):
            self.assertEqual(self.agent.request("GET", "/health", key=False)[0], 200)
        self.idle_kib = rss_kib(self.agent.proc.pid)

    def post(self, path, key=False):
        return b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + (self.key if key else b"")

    def assertServing(self):
        self.assertTrue(self.agent.alive())
        self.assertEqual(self.agent.request("GET", "/health", key=False)[0], 200)

    def test_each_hostile_request_gets_its_answer(self):
        def coded(fields):
            return b"POST /health HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + HIDDEN

        bad_request = b"400 Bad Request"
        cases = [
            # name, head, stream sent afterwards, status, body (None: not compared), closes
            ("body held back", self.post("/input") + b"Content-Length: 2097152\r\n\r\n"
             + b" " * 65536, None, 401, KEY_REFUSAL, True),
            ("body over the drain bound, sent whole", self.post("/input")
             + b"Content-Length: 8388608\r\n\r\n", [b" " * MIB] * 8, 401, KEY_REFUSAL, True),
            ("huge length, no key", self.post("/info") + HUGE, None, 401, KEY_REFUSAL, True),
            ("huge length, unknown path", self.post("/nowhere") + HUGE, None, 404,
             b"404 page not found\n", True),
            ("huge length, wrong method", self.post("/info", key=True) + HUGE, None, 405,
             b'{"error":"GET only","ok":false}', True),
            ("huge length, body limit", self.post("/input", key=True) + HUGE, None, 400,
             TOO_LARGE, True),
            ("huge length, permission request", self.post("/tcc-request", key=True) + HUGE,
             None, 200, None, True),
            ("huge length, focus", self.post("/focus", key=True) + HUGE + b'{"app":"Notes"}',
             None, 200, None, True),
            ("endless chunk line, no key", self.post("/input") + CHUNKED,
             endless(b"1;"), 401, KEY_REFUSAL, True),
            ("endless chunk line", self.post("/input", key=True) + CHUNKED,
             endless(b"1;"), 400, FRAMING, True),
            ("endless trailer", self.post("/input", key=True) + CHUNKED,
             endless(b"0\r\nX-Trailer: "), 400, FRAMING, True),
            ("long header field", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Long: "
             + b"v" * 65535 + b"\r\n\r\n", None, 200, None, False),
            ("many empty fields, no key", b"GET /info HTTP/1.1\r\n" + EMPTY_FIELDS + b"\r\n",
             None, 401, KEY_REFUSAL, False),
            ("many empty fields, key last", b"GET /focus-state HTTP/1.1\r\n" + EMPTY_FIELDS
             + self.key + b"\r\n", None, 200, None, False),
            ("many small fields", b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"A:\r\n" * 300000
             + b"\r\n", None, 431, b"431 Request Header Fields Too Large", True),
            # Any coding but chunked, alone, leaves the body without an end: 400, in any
            # order of the fields.
            ("gzip coding", coded(b"Transfer-Encoding: gzip\r\n"), None, 400, bad_request,
             True),
            ("identity coding", coded(b"Transfer-Encoding: identity\r\n"), None, 400,
             bad_request, True),
            ("chunked, then a coding",
             coded(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), None, 400,
             bad_request, True),
            ("a coding, then chunked",
             coded(b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), None, 400,
             bad_request, True),
            ("a length, then a coding",
             coded(b"Content-Length: 0\r\nTransfer-Encoding: gzip\r\n"), None, 400,
             bad_request, True),
            ("chunked twice", coded(b"Transfer-Encoding: chunked, chunked\r\n"), None, 400,
             bad_request, True),
        ]
        for name, head, stream, status, body, closes in cases:
            with self.subTest(name):
                ex = Exchange(head, stream)
                try:
                    got_status, got_body = ex.answer()
                    self.assertEqual(got_status, status)
                    if body is not None:
                        self.assertEqual(got_body, body)
                    if closes:
                        self.assertTrue(ex.closed())
                        self.assertEqual(ex.buf, b"", "nothing may follow the answer")
                    else:
                        ex.send(HEALTH)
                        self.assertEqual(ex.answer()[0], 200)
                finally:
                    ex.close()
                self.assertServing()
        self.assertIn(["-a", "Notes"], self.env.calls(self.opens))
        # Nothing of the refused bodies stays behind.
        if not agentproc.sanitized():
            self.assertLess(rss_kib(self.agent.proc.pid) - self.idle_kib, 32 * 1024)

    def test_head_of_small_fields_is_cut_at_the_limit(self):
        """64 MiB of 4-byte fields without the key, sent in pieces that each end one byte
        into a field, until the answer comes. Before, the service kept every field it had
        taken (199 MiB resident for 256 MiB sent) and answered 401 once the head ended."""
        piece = b":\r\nA" * 16384
        pid = self.agent.proc.pid
        rss_before = rss_kib(pid)
        ex = Exchange(b"GET /info HTTP/1.1\r\nHost: x\r\nA")
        try:
            sent = 0
            # The answer is looked for before each piece, on this thread: what was sent by
            # the time it came is known to a piece.
            while sent < 64 * MIB and not select.select([ex.sock], [], [], 0)[0]:
                ex.send(piece)
                sent += len(piece)
            if sent == 64 * MIB:
                ex.send(b"\r\n\r\n")
            self.assertEqual(ex.answer(), (431, b"431 Request Header Fields Too Large"))
            self.assertTrue(ex.closed())
        finally:
            ex.close()
        # The limit, plus what the two ends' socket buffers hold.
        self.assertLess(sent, 8 * MIB)
        if not agentproc.sanitized():
            self.assertLess(agentproc.memory_kb(pid, "VmHWM") - rss_before, 6 * 1024)
        self.assertServing()

    def test_manifest_source_bodies_are_cut_at_their_limit(self):
        """Keyed chunked bodies of 64 MiB to "/update/check" and "/update/stage", sent in
        64 KiB chunks until the answer comes, and a declared one of 64 MiB. A source body
        may take 1 MiB: past that it is a body that cannot be read. Before, the service read
        every byte (and held all of them) and only then refused the blank body."""
        check = b"body must include 'manifest' (a URL/path) or 'manifest_url'"
        stage = b"body must include 'manifest' (a URL/path/object) or 'manifest_url'"
        piece = b"10000\r\n" + b" " * 65536 + b"\r\n"
        pid = self.agent.proc.pid
        rss_before = rss_kib(pid)
        for path, refusal in (("/update/check", check), ("/update/stage", stage)):
            with self.subTest(path):
                ex = Exchange(self.post(path, key=True) + CHUNKED)
                try:
                    sent = 0
                    while sent < 64 * MIB and not select.select([ex.sock], [], [], 0)[0]:
                        ex.send(piece)
                        sent += 65536
                    if sent == 64 * MIB:
                        ex.send(b"0\r\n\r\n")
                    self.assertEqual(ex.answer(), (400, b'{"error":"' + refusal
                                                   + b'","ok":false}'))
                    self.assertTrue(ex.closed())
                finally:
                    ex.close()
                # The limit, plus what the two ends' socket buffers hold.
                self.assertLess(sent, 8 * MIB)
        ex = Exchange(self.post("/update/check", key=True) + b"Content-Length: 67108864\r\n\r\n")
        try:
            self.assertEqual(ex.answer(), (400, b'{"error":"' + check + b'","ok":false}'))
            self.assertTrue(ex.closed())
        finally:
            ex.close()
        if not agentproc.sanitized():
            self.assertLess(agentproc.memory_kb(pid, "VmHWM") - rss_before, 6 * 1024)
        self.assertServing()

    def test_memory_does_not_follow_what_clients_send_or_declare(self):
        heads = [
            (self.post("/input") + CHUNKED, b"1;"),
            (self.post("/input", key=True) + CHUNKED, b"1;"),
            (self.post("/input", key=True) + CHUNKED, b"0\r\nX-Trailer: "),
            (b"GET /health HTTP/1.1\r\nHost: x\r\nX-Endless: ", b""),
        ]
        exchanges = []
        peak = 0
        try:
            for i in range(8):
                head, prefix = heads[i % len(heads)]
                exchanges.append(Exchange(head, endless(prefix)))
            for _ in range(4):
                exchanges.append(Exchange(self.post("/info") + HUGE))
                exchanges.append(Exchange(self.post("/input", key=True) + HUGE))
            deadline = time.time() + 3
            while time.time() < deadline:
                peak = max(peak, rss_kib(self.agent.proc.pid))
                time.sleep(0.02)
            for ex in exchanges:
                self.assertIn(ex.answer()[0], (400, 401, 431))
        finally:
            for ex in exchanges:
                ex.close()
        # Two MiB for each of the 20 connections at most, however much they send or declare
        # (each of the first eight sends 15 MiB).
        if not agentproc.sanitized():
            self.assertLess(peak - self.idle_kib, 20 * 2 * 1024)
        self.assertServing()

    def test_idle_connections_give_back_the_room_of_a_long_head(self):
        """Keep-alive connections left idle after one request each: one with a head of
        70 KB costs about what one with a plain head does, not the buffer it once needed
        (before: about 80 KB more each)."""
        count = 600

        def idle_growth_kib(extra):
            before = rss_kib(self.agent.proc.pid)
            held = []
            try:
                for _ in range(count):
                    ex = Exchange(b"GET /health HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")
                    held.append(ex)
                    self.assertEqual(ex.answer()[0], 200)
                time.sleep(0.5)
                return rss_kib(self.agent.proc.pid) - before
            finally:
                for ex in held:
                    ex.close()
                time.sleep(0.5)

        plain = idle_growth_kib(b"")
        long_head = idle_growth_kib(b"X-Long: " + b"v" * 70000 + b"\r\n")
        self.assertServing()
        # What stays is the allocator's: a bounded amount, not one buffer per connection.
        if not agentproc.sanitized():
            self.assertLess(long_head - plain, count * 40)

    def test_memory_follows_the_bytes_of_heads_of_many_fields(self):
        """Heads of 262,000 empty fields (about 1 MB each): ten keyed ones wait in "/input" for
        bodies held back, then twenty clients without the key send such heads again and
        again. Before, each such head cost 16 to 29 MiB."""
        body = b'[{"action":"move","x":1,"y":1}]'
        held = []
        refused = []

        def resend():
            ex = Exchange(b"")
            refused.append(ex)
            for _ in range(5):
                ex.send(b"GET /info HTTP/1.1\r\n" + EMPTY_FIELDS + b"\r\n")
                self.assertEqual(ex.answer(), (401, KEY_REFUSAL))

        def peak_growth_mib():
            return (agentproc.memory_kb(self.agent.proc.pid, "VmHWM") - self.idle_kib) / 1024

        try:
            for _ in range(10):
                held.append(Exchange(self.post("/input", key=True) + EMPTY_FIELDS
                                     + b"Content-Length: %d\r\n\r\n" % len(body) + body[:5]))
            time.sleep(1)  # for the service to read the ten heads
            held_peak = peak_growth_mib()
            senders = [threading.Thread(target=resend) for _ in range(20)]
            for t in senders:
                t.start()
            for t in senders:
                t.join(timeout=120)
            for ex in held:
                ex.send(body[5:])
                self.assertEqual(ex.answer()[0], 200)
        finally:
            for ex in held + refused:
                ex.close()
        self.assertServing()
        # 10 MiB of heads held, then 20 MiB in flight at most: a small multiple of each.
        if not agentproc.sanitized():
            self.assertLess(held_peak, 32)
            self.assertLess(peak_growth_mib(), 96)


class AcceptErrors(unittest.TestCase):
    """Accepts that fail for a moment, injected with strace into the real binary."""

    def setUp(self):
        self.strace = shutil.which("strace")
        if not self.strace:
            self.skipTest("strace is not installed (scripts/install-deps.sh installs it)")
        probe = subprocess.run([self.strace, "-qq", "-o", "/dev/null", "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stderr.decode(errors="replace"))
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)

    def test_passing_accept_errors_are_waited_out(self):
        # ENFILE: the system's table of open files is full; ENETDOWN and EOPNOTSUPP: errors
        # that Linux passes on from accept() for a connection lost on the way, and asks
        # callers to retry; ENOMEM: a moment without kernel memory.
        for error in ("ENFILE", "ENETDOWN", "EOPNOTSUPP", "ENOMEM"):
            with self.subTest(error):
                trace = os.path.join(self.env.root, "accept-%s.trace" % error)
                agent = Agent(self.env, executable=self.strace, args=[
                    "-f", "-qq", "--seccomp-bpf", "-o", trace, "-e", "trace=accept,accept4",
                    "-e", "inject=accept,accept4:error=%s:when=1..4" % error,
                    agentproc.agent_bin(), "serve"])
                try:
                    agent.start()
                    for _ in range(3):
                        self.assertEqual(agent.request("GET", "/health", key=False)[0], 200)
                    self.assertTrue(agent.alive())
                finally:
                    agent.stop()
                with open(trace) as f:
                    self.assertEqual(f.read().count("(INJECTED)"), 4)
                self.assertNotIn("accept tcp", agent.stderr())


if __name__ == "__main__":
    unittest.main()
