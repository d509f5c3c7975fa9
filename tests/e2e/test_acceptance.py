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
        {"number": 3000000000, "owner_pid": 56, "owner_name": "Safari", "name": "Start",
         "bounds": {"x": 1500, "y": 100, "width": 640, "height": 480},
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

    def test_window_numbers_above_the_signed_range_are_listed_and_captured(self):
        status, result, _, _ = self.agent.json("GET", "/windows")
        self.assertEqual(status, 200, result)
        self.assertEqual([(w["hwnd"], w["app"]) for w in result["windows"]],
                         [(10, "Mail"), (3000000000, "Safari")])
        status, headers, body = self.agent.request("GET", "/screenshot?window_id=3000000000")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "image/png")


if __name__ == "__main__":
    unittest.main()
