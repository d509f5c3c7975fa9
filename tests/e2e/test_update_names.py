"""File names and links in the install root, through the real binary: a product file named
like a temporary of the engine's own copies is kept, installed and restored as the manifest
says, and two listed hard links of one file are two files to apply and to roll back."""

import json
import os
import shutil
import unittest

from agentproc import agent_bin
from test_update import UpdateTest

DATA = "Resources/data.txt"
T = DATA + ".rollback-tmp-123-456"
# Named as the engine once named its copies' temporaries, beside a file no manifest lists.
UNLISTED = "config/defaults.json.rollback-tmp-4242-1700000000123456789"


class Names(UpdateTest):
    def use_root(self, name):
        """A fresh install root `name` with a copy of the binary and the old data file."""
        self.install = os.path.join(self.env.root, name)
        os.makedirs(os.path.join(self.install, "Resources"))
        os.makedirs(os.path.join(self.install, "config"))
        self.exe = os.path.join(self.install, "vorlane-agent")
        shutil.copy2(agent_bin(), self.exe)
        self.real = os.path.realpath(self.install)
        self.state_path = os.path.join(self.install, ".selfupdate-state.json")
        self.write_live(DATA, b"old data")
        self.write_live(UNLISTED, b"a product file")

    def exists(self, rel):
        return os.path.lexists(os.path.join(self.install, rel))

    def apply(self, payloads):
        """Publishes `payloads` as 0.2.0, stages it through the service and applies it."""
        self.manifest_url = self.publish("0.2.0", payloads=payloads)
        agent = self.start()
        self.stage(agent)
        agent.stop()
        code, out = self.run_exe("selfupdate-apply", "--supervisor", "launchd")
        self.assertEqual(code, 0, out)
        return json.loads(out)["swapped"]

    def rollback(self):
        code, out = self.run_exe("selfupdate-rollback", "--supervisor", "launchd")
        self.assertEqual(code, 0, out)
        return json.loads(out)["restored"]

    def test_a_name_like_a_copy_temporary_is_a_product_file(self):
        # (T before the update, the manifest's files in order)
        layouts = [
            ("live, not listed", b"product", {DATA: b"new data"}),
            ("new, listed first", None, {T: b"new T", DATA: b"new data"}),
            ("live, listed first", b"product", {T: b"new T", DATA: b"new data"}),
        ]
        for n, (name, before, payloads) in enumerate(layouts):
            with self.subTest(layout=name):
                self.use_root("install-%d" % n)
                if before is not None:
                    self.write_live(T, before)
                self.assertEqual(self.apply(payloads), list(payloads))
                self.assertEqual(self.read_live(DATA), b"new data")
                if T in payloads:
                    self.assertEqual(self.read_live(T), payloads[T])
                else:
                    self.assertEqual(self.read_live(T), before)
                self.assertEqual(self.read_live(UNLISTED), b"a product file")

                self.assertEqual(self.rollback(), list(payloads))
                self.assertEqual(self.read_live(DATA), b"old data")
                if before is None:
                    self.assertFalse(self.exists(T))
                else:
                    self.assertEqual(self.read_live(T), before)
                self.assertEqual(self.read_live(UNLISTED), b"a product file")

    def test_two_listed_hard_links_of_one_file_are_two_files(self):
        self.write_live("a.dat", b"one file")
        os.link(os.path.join(self.install, "a.dat"), os.path.join(self.install, "b.dat"))
        payloads = {"a.dat": b"new a", "b.dat": b"new b"}
        self.assertEqual(self.apply(payloads), ["a.dat", "b.dat"])
        self.assertEqual((self.read_live("a.dat"), self.read_live("b.dat")),
                         (b"new a", b"new b"))
        self.assertEqual(self.rollback(), ["a.dat", "b.dat"])
        self.assertEqual((self.read_live("a.dat"), self.read_live("b.dat")),
                         (b"one file", b"one file"))


if __name__ == "__main__":
    unittest.main()
