"""What one keyed request of a great many tiny parts costs the real binary: an input list of
hundreds of thousands of elements, a query of half a million pairs. Each gets the answer a
short one gets, and the service's peak memory (its VmHWM, read before and after) grows by a
small multiple of the bytes sent. Before, a 1 MiB list of empty objects cost 77 MB and a 1 MB
query 37 MB."""

import unittest

import agentproc
from agentproc import Agent, AgentEnv

MIB = 1 << 20
COUNT_REFUSAL = b'{"error":"input requires between 1 and 256 actions","ok":false}'
ARRAY_REFUSAL = b'{"error":"bad json: cannot read array into input action 0","ok":false}'
WAIT = b'[{"action":"wait","ms":1}]'


def filled(element, size=MIB):
    """A JSON array of `element` as long as fits in `size` bytes."""
    return b"[" + b",".join([element] * ((size - 1) // (len(element) + 1))) + b"]"


class RequestCosts(unittest.TestCase):
    def setUp(self):
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)
        self.env.standin("/usr/bin/open")
        self.agent = Agent(self.env).start()
        self.addCleanup(self.agent.stop)
        # Every path measured is taken once first, so that the high-water mark already holds
        # what any such request costs (a capture, say) and growth is what the parts cost.
        for _ in range(2):
            self.assertEqual(self.agent.request("GET", "/screenshot")[0], 200)
            self.assertEqual(self.agent.request("POST", "/tcc-request")[0], 200)
            self.assertEqual(self.agent.request("POST", "/input", WAIT)[0], 200)

    def peak_kib(self):
        return agentproc.memory_kb(self.agent.proc.pid, "VmHWM")

    def assertGrowthUnder(self, before_kib, limit_mib):
        if not agentproc.sanitized():
            growth = (self.peak_kib() - before_kib) / 1024
            self.assertLess(growth, limit_mib, "peak memory grew by %.1f MiB" % growth)

    def test_input_lists_of_many_elements_cost_their_bytes(self):
        cases = [
            (filled(b"{}"), COUNT_REFUSAL),
            (filled(b"null"), COUNT_REFUSAL),
            (filled(b"[]"), ARRAY_REFUSAL),
            # The list is read to its end: a fault past the limit is still the answer.
            (filled(b"{}", MIB - 16)[:-1] + b',{"x":"a"}]',
             b'{"error":"bad json: input action %d: cannot read string into number field '
             b'\\"x\\"","ok":false}' % ((MIB - 17) // 3)),
        ]
        self.assertEqual(len(cases[0][0]), MIB)
        before = self.peak_kib()
        for body, answer in cases:
            status, _, data = self.agent.request("POST", "/input", body)
            self.assertEqual((status, data), (400, answer))
        self.assertGrowthUnder(before, 16)

    def test_queries_of_many_pairs_cost_their_bytes(self):
        query = "?" + "&".join(["a"] * 500000)  # 1 MB, with the rest of the head under the limit
        status, headers, png = self.agent.request("GET", "/screenshot")
        self.assertEqual(status, 200)
        _, _, granted = self.agent.request("POST", "/tcc-request")
        before = self.peak_kib()
        status, long_headers, long_png = self.agent.request("GET", "/screenshot" + query)
        self.assertEqual(status, 200)
        self.assertEqual(long_headers["content-type"], headers["content-type"])
        self.assertEqual(long_png, png)
        self.assertEqual(self.agent.request("POST", "/tcc-request" + query)[::2], (200, granted))
        self.assertGrowthUnder(before, 8)


if __name__ == "__main__":
    unittest.main()
