"""The apply and rollback commands when memory runs out: one allocation of the process fails
(a malloc preloaded from tests/e2e/failing_malloc.c), at points spread over the command's
work. Every run ends with an exit status, never a signal; a failure prints one JSON object;
and a normal rollback afterwards leaves exactly the files there were before the update."""

import json
import os
import shutil
import signal
import subprocess
import unittest

from agentproc import sanitized
from test_update import UpdateTest, sha256

SHIM = os.environ.get("VORLANE_FAILING_MALLOC", "")
LAUNCHD = ("--supervisor", "launchd")
# Runs of each command: the points are spread evenly over its allocations, most of them
# over the engine's own work after the libraries' set-up, which allocates thousands of
# times in a few routines.
ENGINE_POINTS = int(os.environ.get("FAILING_MALLOC_ENGINE_POINTS", "120"))
SETUP_POINTS = int(os.environ.get("FAILING_MALLOC_SETUP_POINTS", "30"))


@unittest.skipUnless(SHIM, "the failing malloc is not built")
@unittest.skipIf(sanitized(), "a sanitizer's allocator cannot be replaced by a preloaded one")
class CommandsOutOfMemory(UpdateTest):
    def setUp(self):
        super().setUp()
        # Small payloads beside the executable: replaced files, a new one in a new folder.
        self.write_live("config/extra.json", b'{"extra":"old"}')
        self.payloads = {
            "config/defaults.json": b'{"new":true}',
            "config/extra.json": b'{"extra":"new"}',
            "lib/extra.dat": b"extra",
        }
        self.manifest_url = self.publish("0.2.0")
        self.old_tree = self.live_tree()
        agent = self.start()
        self.stage(agent)
        agent.stop()
        self.staged = self.keep("staged")
        self.assertEqual(self.command("apply")[0], 0)
        self.applied = self.keep("applied")

    def keep(self, name):
        """A copy of the install root as it is now, to start runs from."""
        copy = os.path.join(self.env.root, name)
        shutil.copytree(self.install, copy, symlinks=True, copy_function=self.copy_or_link)
        return copy

    def restore(self, copy):
        shutil.rmtree(self.install)
        shutil.copytree(copy, self.install, symlinks=True, copy_function=self.copy_or_link)

    @staticmethod
    def copy_or_link(src, dst):
        # The executable is never written by these updates: a link saves copying it.
        if os.path.basename(src) == "vorlane-agent":
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    def execute(self, args, fail_at=None, count=False):
        """Runs the executable with `args`, failing allocation `fail_at` or counting them;
        returns (exit status or -signal, standard output, allocations counted or None)."""
        env = self.environ()
        if fail_at is not None or count:
            env["LD_PRELOAD"] = SHIM
        if fail_at is not None:
            env["FAILING_MALLOC_AT"] = str(fail_at)
        if count:
            env["FAILING_MALLOC_REPORT"] = "1"
        proc = subprocess.run([self.exe, *args], env=env, cwd=self.env.root,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        counted = None
        if count:
            counted = int(proc.stderr.decode().rsplit("failing-malloc: ", 1)[1].split()[0])
        return proc.returncode, proc.stdout, counted

    def command(self, name, fail_at=None):
        return self.execute(["selfupdate-" + name, *LAUNCHD], fail_at)[:2]

    def points(self, name, start):
        """Allocations to fail: from the first after start-up (counted in a run of an
        unknown command), a few over the libraries' set-up (a run that the engine refuses at
        once) and the most over the engine's own work after it, up to the last allocation of
        a whole run."""
        started = self.execute(["no-such-command"], count=True)[2]
        setup = self.execute(["selfupdate-" + name, "--supervisor", "x"], count=True)[2]
        self.restore(start)
        code, _, total = self.execute(["selfupdate-" + name, *LAUNCHD], count=True)
        self.assertEqual(code, 0)
        self.assertLess(started, setup)
        self.assertLess(setup, total)

        def spread(first, last, n):
            return set(range(first, last + 1, max(1, (last - first) // n)))

        # The refused run's last allocations (its answer) lie a little past the point where
        # the two runs part.
        return sorted(spread(started, setup, SETUP_POINTS) |
                      spread(setup - 20, total, ENGINE_POINTS) | {total})

    def check_run(self, command, start, fail_at):
        self.restore(start)
        code, out = self.command(command, fail_at)
        self.assertIn(code, (0, 1), "ended by signal %s" % (
            signal.Signals(-code).name if code < 0 else code))
        self.assertTrue(out.endswith(b"\n") and out.count(b"\n") == 1, out)
        answer = json.loads(out)
        self.assertEqual(answer["ok"], code == 0, out)
        if code == 1:
            self.assertEqual(sorted(answer), ["error", "ok"], out)
        return code, answer

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def rollback_to_old(self):
        """A normal rollback, and the files as they were before the update."""
        code, out = self.command("rollback")
        if code != 0:
            self.assertEqual(out, b'{"error":"no applied update is available to roll back",'
                                  b'"ok":false}\n')
        self.assertEqual(self.live_tree(), self.old_tree)

    def live_digests(self):
        return {rel: digest for rel, (digest, _) in self.live_tree().items()}

    def test_apply_with_one_allocation_failed(self):
        old = {rel: digest for rel, (digest, _) in self.old_tree.items()}
        new = dict(old, **{rel: sha256(data) for rel, data in self.payloads.items()})
        for k in self.points("apply", self.staged):
            with self.subTest(fail_at=k):
                code, answer = self.check_run("apply", self.staged, k)
                phase = self.state()["phase"]
                live = self.live_digests()
                if code == 0 or phase == "applied_restart_required":
                    # Done and recorded; with status 1 only the answer ran out of memory.
                    self.assertEqual((phase, live == new), ("applied_restart_required", True))
                elif phase in ("staged", "applying"):
                    # Before the record of the start, or after its rename (what then ran out
                    # would have failed there too); or the record of the end after its rename.
                    self.assertIn(live, (old, new) if phase == "applying" else (old,), answer)
                else:
                    # Swapped files are put back where the failure's step puts them back
                    # (not after a re-check before a rename): always when memory ran out in
                    # the middle of a step.
                    self.assertEqual(phase, "apply_failed", answer)
                    if answer["error"] == "out of memory":
                        self.assertEqual(live, old)
                self.rollback_to_old()

    def test_rollback_with_one_allocation_failed(self):
        for k in self.points("rollback", self.applied):
            with self.subTest(fail_at=k):
                code, answer = self.check_run("rollback", self.applied, k)
                phase = self.state()["phase"]
                if code == 0:
                    self.assertEqual(phase, "rolled_back_restart_required")
                    self.assertEqual(self.live_tree(), self.old_tree)
                else:
                    # Nothing recorded but at the end, where the record's rename may have
                    # been done when what follows it ran out.
                    self.assertIn(phase, ("applied_restart_required",
                                          "rolled_back_restart_required"), answer)
                self.rollback_to_old()


if __name__ == "__main__":
    unittest.main()
