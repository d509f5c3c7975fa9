"""Manifest paths that run through a symbolic link inside the install root: a link to a
folder ("lib2" -> "lib", entry "lib2/x.dat") or a file that is a link ("cfg.dat" ->
"lib/x.dat", entry "cfg.dat"). Apply refuses such a path, so staging refuses it first; an
update staged before the link appeared fails to apply and rolls back. Whatever each step
answers, "lib/x.dat" keeps its bytes, and a good update stages and applies afterwards."""

import json
import os
import time
import unittest

from test_update import UpdateTest, compact

OLD = b"old x bytes"
LINKED = b"bytes for the linked path"
GOOD = b"good x bytes"
COMPONENT = "live update destination contains a symlink/reparse or non-directory component: "
FINAL_LINK = "live update destination final destination is a symlink/reparse point: "


class PathsThroughLinks(UpdateTest):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.install, "lib"))
        self.write_live("lib/x.dat", OLD)
        self.layouts = [("lib2/x.dat", "lib2", "lib", COMPONENT + self.real + "/lib2"),
                        ("cfg.dat", "cfg.dat", "lib/x.dat", FINAL_LINK + self.real + "/cfg.dat")]

    def link(self, name, target):
        os.symlink(target, os.path.join(self.install, name))

    def post_stage(self, agent, url):
        status, _, raw = agent.request("POST", "/update/stage", json.dumps({"manifest": url}))
        return status, raw

    def commands(self, command):
        return self.run_exe(command, "--supervisor", "launchd")

    def apply_good_update(self):
        agent = self.start()
        url = self.publish("0.9.0", name="/good.json", payloads={"lib/x.dat": GOOD})
        status, raw = self.post_stage(agent, url)
        agent.stop()
        self.assertEqual(status, 200, raw)
        code, out = self.commands("selfupdate-apply")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.read_live("lib/x.dat"), GOOD)
        self.assertEqual(json.loads(self.state())["phase"], "applied_restart_required")

    def test_staging_refuses_a_linked_path_and_nothing_is_left_to_unstick(self):
        agent = self.start()
        for n, (entry, name, target, refusal) in enumerate(self.layouts):
            with self.subTest(entry=entry):
                self.link(name, target)
                url = self.publish("0.5.%d" % n, name="/linked-%d.json" % n,
                                   payloads={"config/defaults.json": b'{"new":true}',
                                             entry: LINKED})
                self.assertEqual(self.post_stage(agent, url),
                                 (400, compact({"error": refusal, "ok": False})))
                self.assertFalse(os.path.exists(self.state_path))
                self.assertFalse(os.path.exists(os.path.join(self.install,
                                                             ".selfupdate-staging")))
                self.assertEqual(self.commands("selfupdate-apply"), (
                    1, b'{"error":"no verified staged update is ready","ok":false}\n'))
                self.assertEqual(self.commands("selfupdate-rollback"), (
                    1, b'{"error":"no applied update is available to roll back","ok":false}\n'))
                self.assertEqual(self.read_live("lib/x.dat"), OLD)
                self.assertEqual(self.read_live("config/defaults.json"), b'{"old":true}')
        agent.stop()
        self.apply_good_update()

    def test_the_background_check_reports_the_refusal(self):
        entry, name, target, refusal = self.layouts[0]
        self.link(name, target)
        self.manifest_url = self.publish("0.5.0", payloads={entry: LINKED})
        agent = self.start(enabled=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            body, _ = self.status(agent)
            if body["auto_check"]["last_error"] is not None:
                break
            time.sleep(0.1)
        agent.stop()
        self.assertEqual(body["auto_check"]["last_error"], refusal)
        self.assertEqual(body["update_state"], None)
        self.assertIn("WARNING: vorlane-agent self-update stage failed: " + refusal,
                      agent.stderr().splitlines())
        self.assertEqual(self.read_live("lib/x.dat"), OLD)

    def test_a_link_made_after_staging_fails_the_apply_and_rolls_back(self):
        for n, (entry, name, target, refusal) in enumerate(self.layouts):
            with self.subTest(entry=entry):
                path = os.path.join(self.install, name)
                if name == entry:
                    self.write_live(name, b"plain file")
                else:
                    os.mkdir(path)
                url = self.publish("0.6.%d" % n, name="/later-%d.json" % n,
                                   payloads={"config/defaults.json": b'{"new":true}',
                                             entry: LINKED})
                agent = self.start()
                status, raw = self.post_stage(agent, url)
                agent.stop()
                self.assertEqual(status, 200, raw)
                if name == entry:
                    os.remove(path)
                else:
                    os.rmdir(path)
                self.link(name, target)

                self.assertEqual(self.commands("selfupdate-apply"), (1, compact({
                    "error": "apply failed preparing %s (%s); rolled back 1/1: "
                             "[config/defaults.json]" % (entry, refusal),
                    "ok": False}) + b"\n"))
                self.assertEqual(json.loads(self.state())["phase"], "apply_failed")
                self.assertEqual(self.read_live("lib/x.dat"), OLD)

                self.assertEqual(self.commands("selfupdate-rollback"), (0, compact({
                    "ok": True, "restart_required": True, "restored": ["config/defaults.json"],
                    "supervisor": "launchd"}) + b"\n"))
                state = json.loads(self.state())
                self.assertEqual((state["phase"], state["file_count"]),
                                 ("rolled_back_restart_required", 1))
                self.assertEqual(self.read_live("lib/x.dat"), OLD)
                self.assertEqual(self.read_live("config/defaults.json"), b'{"old":true}')
        self.apply_good_update()


if __name__ == "__main__":
    unittest.main()
