"""What a daily user of the service sees, checked against the simulated desktop: faults
found by driving the running agent as a client would, each kept here once fixed."""

import json
import unittest

from agentproc import Agent, AgentEnv

# A Retina-like main display (two pixels per point) beside a plain one.
TWO_DISPLAYS = {
    "displays": [
        {"id": 1, "x": 0, "y": 0, "width": 1440, "height": 900, "scale": 2},
        {"id": 2, "x": 1440, "y": 0, "width": 1920, "height": 1080},
    ],
    "windows": [
        {"number": 10, "owner_pid": 55, "owner_name": "Mail", "name": "Inbox",
         "bounds": {"x": 0, "y": 25, "width": 800, "height": 600},
         "layer": 0, "on_screen": True},
    ],
    "cursor": {"x": 720, "y": 450},
}


class ServiceOnTwoDisplays(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = AgentEnv(desktop=TWO_DISPLAYS)
        cls.agent = Agent(cls.env).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.env.cleanup()

    def test_pointer_lands_where_sent_on_a_high_density_main_display(self):
        # The service runs the virtual mouse, whose absolute reports must span the main
        # display's points; scaled against its pixels every position landed at half.
        status, result, _, _ = self.agent.json("POST", "/input", json.dumps([
            {"action": "move", "x": 10, "y": 20},
            {"action": "click", "x": 700, "y": 400},
        ]))
        self.assertEqual(status, 200, result)
        self.assertEqual(result["hid_path"], "iokit")
        for got, want in ((result["results"][0]["cursor"], (10, 20)),
                          (result["results"][1]["cursor"], (700, 400)),
                          (result["cursor"], (700, 400))):
            self.assertAlmostEqual(got[0], want[0], delta=0.1)
            self.assertAlmostEqual(got[1], want[1], delta=0.1)


if __name__ == "__main__":
    unittest.main()
