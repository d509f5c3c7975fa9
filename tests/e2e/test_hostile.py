"""The service of the real binary against hostile local clients: bodies held back, lengths
that lie, chunk lines and trailers that never end, very long header fields. Every answer
owed is still given, the service goes on answering, and its memory stays bounded."""

import socket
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
        cases = [
            # name, head, stream sent afterwards, status, body (None: not compared)
            ("body held back", self.post("/input") + b"Content-Length: 2097152\r\n\r\n"
             + b" " * 65536, None, 401, KEY_REFUSAL),
            ("body over the drain bound, sent whole", self.post("/input")
             + b"Content-Length: 8388608\r\n\r\n", [b" " * MIB] * 8, 401, KEY_REFUSAL),
            ("huge length, no key", self.post("/info") + HUGE, None, 401, KEY_REFUSAL),
            ("huge length, unknown path", self.post("/nowhere") + HUGE, None, 404,
             b"404 page not found\n"),
            ("huge length, wrong method", self.post("/info", key=True) + HUGE, None, 405,
             b'{"error":"GET only","ok":false}'),
            ("huge length, body limit", self.post("/input", key=True) + HUGE, None, 400,
             TOO_LARGE),
            ("huge length, permission request", self.post("/tcc-request", key=True) + HUGE,
             None, 200, None),
            ("huge length, focus", self.post("/focus", key=True) + HUGE + b'{"app":"Notes"}',
             None, 200, None),
            ("endless chunk line, no key", self.post("/input") + CHUNKED,
             endless(b"1;"), 401, KEY_REFUSAL),
            ("endless chunk line", self.post("/input", key=True) + CHUNKED,
             endless(b"1;"), 400, FRAMING),
            ("endless trailer", self.post("/input", key=True) + CHUNKED,
             endless(b"0\r\nX-Trailer: "), 400, FRAMING),
            ("long header field", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Long: "
             + b"v" * 65535 + b"\r\n\r\n", None, 200, None),
        ]
        for name, head, stream, status, body in cases:
            with self.subTest(name):
                ex = Exchange(head, stream)
                try:
                    got_status, got_body = ex.answer()
                    self.assertEqual(got_status, status)
                    if body is not None:
                        self.assertEqual(got_body, body)
                    if name != "long header field":
                        self.assertTrue(ex.closed())
                finally:
                    ex.close()
                self.assertServing()
        self.assertIn(["-a", "Notes"], self.env.calls(self.opens))
        # Nothing of the refused bodies stays behind.
        if not agentproc.sanitized():
            self.assertLess(rss_kib(self.agent.proc.pid) - self.idle_kib, 32 * 1024)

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


if __name__ == "__main__":
    unittest.main()
