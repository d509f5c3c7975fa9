"""A state record that exists but that the service cannot read is not "no record": the
background check stages nothing over it, says why in "last_error" and in "/update/status",
and apply and rollback refuse to run over it. Taking it for no record would stage the same
version again over an applied one, and the backups it names would be named by nothing."""

import json
import os
import shutil
import subprocess
import time
import unittest

from agentproc import Agent
from test_update import UpdateTest

NOBODY = 65534


class UnreadableRecord(UpdateTest):
    def wait_for_error(self, agent, timeout=20):
        deadline = time.time() + timeout
        body = None
        while time.time() < deadline:
            body, _ = self.status(agent)
            if body["auto_check"]["checks"] >= 2 and body["auto_check"]["last_error"]:
                return body
            time.sleep(0.1)
        self.fail("the check never reported the record: %r\n%s" % (body, agent.stderr()))

    def assert_blocked(self, agent, cause):
        """The loop reports `cause` in the record's failure every cycle and stages nothing."""
        body = self.wait_for_error(agent)
        prefix = "update state %s/.selfupdate-state.json cannot be read: " % self.install
        error = body["auto_check"]["last_error"]
        self.assertTrue(error.startswith(prefix), error)
        self.assertIn(cause, error)
        self.assertIsNone(body["update_state"])
        self.assertTrue(body["update_state_error"].startswith(prefix), body)
        self.assertIn(cause, body["update_state_error"])
        agent.stop()
        lines = agent.stderr().splitlines()
        refusal = "WARNING: vorlane-agent not staging 0.2.0: " + error
        self.assertGreaterEqual(lines.count(refusal), 2, lines)
        self.assertFalse(any("self-update staged" in line for line in lines), lines)

    def test_a_record_that_is_not_a_file_blocks_the_loop(self):
        os.mkdir(self.state_path)
        agent = self.start(enabled=True)
        self.assert_blocked(agent, "is not a regular file")
        self.assertFalse(os.path.exists(os.path.join(self.install, ".selfupdate-staging")))
        for command in ("selfupdate-apply", "selfupdate-rollback"):
            code, out = self.run_exe(command, "--supervisor", "launchd")
            self.assertEqual(code, 1, out)
            self.assertIn(b"cannot be read: ", out)

    def test_a_service_running_as_another_user_refuses_to_stage_over_the_supervisors_record(self):
        """The supervisor (root) stages and applies; the service, as another user, cannot
        read the record that apply wrote (0600) and stages nothing over it."""
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("running the service as another user needs root and setpriv")
        if subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                           "--clear-groups", "test", "-x", os.path.dirname(self.env.root)]
                          ).returncode != 0:
            self.skipTest("the other user cannot reach %s" % self.env.root)
        agent = self.start()
        self.stage(agent)
        agent.stop()
        code, out = self.run_exe("selfupdate-apply", "--supervisor", "launchd")
        self.assertEqual(code, 0, out)
        applied = self.state()
        self.assertEqual(os.stat(self.state_path).st_mode & 0o777, 0o600)

        # Everything but the supervisor's record becomes the service user's.
        for top, dirs, files in os.walk(self.env.root):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                if name != self.state_path:
                    os.lchown(name, NOBODY, NOBODY)
        wrapper = os.path.join(self.env.root, "as-nobody")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec setpriv --reuid=%d --regid=%d --clear-groups %s \"$@\"\n"
                    % (NOBODY, NOBODY, self.exe))
        os.chmod(wrapper, 0o755)
        agent = self.start_as(wrapper)
        self.assert_blocked(agent, "permission denied")
        self.assertEqual(self.state(), applied)
        self.assertEqual(len(os.listdir(os.path.join(self.install, ".selfupdate-staging"))), 1)

        # The record still names the backup: the supervisor's rollback restores the original.
        code, out = self.run_exe("selfupdate-rollback", "--supervisor", "launchd")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.read_live("vorlane-agent"), self.old_exe)

    def start_as(self, wrapper):
        agent = Agent(self.env, environ=self.environ(enabled=True), executable=wrapper).start()
        self.addCleanup(agent.stop)
        return agent


if __name__ == "__main__":
    unittest.main()
