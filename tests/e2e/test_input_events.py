"""Input lists run by the `input` command against the simulated desktop: the events that
reach the system, in order, for typing, key combinations, clicks, scrolls and raw keys.

A fresh process has no virtual devices while its actions run, so every action arrives as
a posted system event; the devices are started only by the status query at the end. The
service starts them at start-up: its input goes through them, unless the system refuses
them."""

import json
import unittest

from agentproc import Agent, AgentEnv

KEY_DOWN, KEY_UP = 10, 11
SHIFT = 0x20000
RELEASE_MODIFIERS = [(KEY_UP, 55, 0), (KEY_UP, 59, 0), (KEY_UP, 58, 0), (KEY_UP, 56, 0)]


def key(event):
    """(type, keycode, flags), plus the UTF-16 units when the event carries text."""
    out = (event["type"], event["keycode"], event["flags"])
    if "text_units" in event:
        out += (tuple(event["text_units"]),)
    return out


class InputEvents(unittest.TestCase):
    def setUp(self):
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)

    def run_input(self, actions):
        proc = self.env.run("input", json.dumps(actions))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        return json.loads(proc.stdout)

    def events(self):
        return [e for e in self.env.sim_events() if e.get("kind") == "event"]

    def test_typing_and_combination(self):
        result = self.run_input([
            {"action": "type", "text": "Hi!\U0001F600", "interval_ms": 1},
            {"action": "hotkey", "keys": ["Cmd ", "V"], "interval_ms": 1},
        ])
        self.assertTrue(result["ok"], result)
        unicode = [(KEY_DOWN, 0, 0, (0xD83D,)), (KEY_UP, 0, 0, (0xD83D,)),
                   (KEY_DOWN, 0, 0, (0xDE00,)), (KEY_UP, 0, 0, (0xDE00,))]
        self.assertEqual([key(e) for e in self.events()], [
            # H: shift held around the letter, which carries the shift flag itself
            (KEY_DOWN, 56, 0), (KEY_DOWN, 4, SHIFT), (KEY_UP, 4, SHIFT), (KEY_UP, 56, 0),
            (KEY_DOWN, 34, 0), (KEY_UP, 34, 0),
            (KEY_DOWN, 56, 0), (KEY_DOWN, 18, SHIFT), (KEY_UP, 18, SHIFT), (KEY_UP, 56, 0),
            *unicode,
            *RELEASE_MODIFIERS,
            (KEY_DOWN, 55, 0), (KEY_DOWN, 9, 0), (KEY_UP, 9, 0), (KEY_UP, 55, 0),
            *RELEASE_MODIFIERS,
        ])

    def test_mouse_scroll_and_raw_keys(self):
        result = self.run_input([
            {"action": "click", "x": 10, "y": 20, "button": "right"},
            {"action": "down", "x": 30, "y": 40},
            {"action": "up", "x": 30, "y": 40, "button": "middle"},
            {"action": "scroll", "dy": 4294967297, "dx": -2},
            {"action": "key_down", "keycode": 65592},
            {"action": "key_up", "keycode": 56},
        ])
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["cursor"], [30, 40])
        # The devices exist once the list has run, so the status says so.
        self.assertEqual((result["hid_path"], result["synthetic"]), ("iokit", False))
        summary = []
        for e in self.events():
            if e["type"] in (KEY_DOWN, KEY_UP):
                summary.append(key(e))
            elif e["type"] == 22:
                summary.append(("scroll", e["dy"], e["dx"]))
            else:
                summary.append((e["type"], e["button"], e["x"], e["y"]))
        self.assertEqual(summary, [
            (3, 1, 10, 20), (4, 1, 10, 20),
            (1, 0, 30, 40),
            (26, 2, 30, 40),
            ("scroll", 1, -2),
            (KEY_DOWN, 56, 0), (KEY_UP, 56, 0),
        ])
        kinds = [e["kind"] for e in self.env.sim_events()]
        last_event = max(i for i, kind in enumerate(kinds) if kind == "event")
        self.assertGreater(kinds.index("hid_device"), last_event)
        # Nothing releases the devices: the process left through its normal exit with both
        # alive, and run_input saw it end with status 0 and nothing on standard error.
        self.assertEqual(kinds.count("hid_device"), 2)

    def test_refused_actions_post_nothing_and_the_list_goes_on(self):
        result = self.run_input([
            {"action": "hotkey", "keys": ["cmd", "plus"]},
            {"action": "click", "x": 1, "y": 1, "button": "side"},
            {"action": "key_down", "keycode": 0},
        ])
        self.assertFalse(result["ok"])
        self.assertEqual([r.get("error") for r in result["results"]],
                         ['unknown key name: "plus"', "unknown button side", None])
        self.assertEqual([key(e) for e in self.events()], [(KEY_DOWN, 0, 0)])


class ServiceInput(unittest.TestCase):
    """The service starts the virtual devices at start-up, when the system lets it."""

    def start(self, desktop=None):
        env = AgentEnv(desktop=desktop)
        self.addCleanup(env.cleanup)
        agent = Agent(env).start()
        self.addCleanup(agent.stop)
        return env, agent

    def test_without_the_hid_entitlement_input_is_posted(self):
        env, agent = self.start({"hid_entitlement": False})
        status, result, _, _ = agent.json("POST", "/input", json.dumps([
            {"action": "move", "x": 100, "y": 200},
            {"action": "key_down", "keycode": 0},
            {"action": "key_up", "keycode": 0},
        ]))
        self.assertEqual(status, 200, result)
        self.assertEqual((result["hid_path"], result["synthetic"]), ("cgevent-hidstate", True))
        self.assertEqual(result["cursor"], [100, 200])
        lines = env.sim_events()
        self.assertFalse([e for e in lines if e["kind"] in ("hid_device", "hid_report")])
        self.assertEqual([(e["type"], e["delivered"]) for e in lines if e["kind"] == "event"],
                         [(5, True), (KEY_DOWN, True), (KEY_UP, True)])

    def test_device_moves_stay_on_the_display_and_the_devices_outlive_the_requests(self):
        env, agent = self.start()
        for _ in range(2):
            status, result, _, _ = agent.json("POST", "/input", json.dumps([
                {"action": "move", "x": 2560, "y": 1600},
            ]))
            self.assertEqual(status, 200, result)
            self.assertEqual(result["hid_path"], "iokit")
            self.assertEqual(result["cursor"], [2559, 1599])
        # Made once at start-up and kept: no request makes a device again.
        self.assertEqual([e["kind"] for e in env.sim_events()].count("hid_device"), 2)


if __name__ == "__main__":
    unittest.main()
