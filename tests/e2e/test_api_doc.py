"""Every example of docs/api.md, pasted as it stands into a shell beside a service on the
default simulated desktop, ends with the status or exit status the page states, and answers
with the members the page shows. The examples are read out of the page itself, in order, so
the two cannot drift apart."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import unittest

import pngcheck
from agentproc import Agent, AgentEnv, agent_bin
from test_update import sign

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "api.md")
SIGNING_KEY = "example signing key"


def examples():
    """The page's examples in order: (script, "Status" or "Exit status", the number, the
    answer shown or None, the status line). An example is a ```sh block, then a line that
    starts with "Status N" or "Exit status N", then optionally a ```json block."""
    with open(DOC, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = []
    i = 0

    def block(start):
        """The text of the block opened at line `start`, and the line after it."""
        end = lines.index("```", start + 1)
        return "\n".join(lines[start + 1:end]), end + 1

    def next_text(i):
        while i < len(lines) and not lines[i].strip():
            i += 1
        return i

    while i < len(lines):
        if lines[i] != "```sh":
            i += 1
            continue
        script, i = block(i)
        i = next_text(i)
        outcome = re.match(r"(Status|Exit status) (\d+)\b", lines[i] if i < len(lines) else "")
        if outcome is None:
            raise AssertionError("example without its status: " + script)
        shown, said = None, lines[i]
        i = next_text(i + 1)
        if i < len(lines) and lines[i] == "```json":
            shown, i = block(i)
        found.append((script, outcome.group(1), int(outcome.group(2)), shown, said))
    return found


class ApiDocExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = AgentEnv()
        cls.env.standin("/usr/bin/open")
        # The service runs from an install root of its own, where the page's update examples
        # stage and apply; `vorlane-agent` in the examples is that copy.
        cls.install = os.path.join(cls.env.root, "vorlane")
        os.makedirs(os.path.join(cls.install, "config"))
        shutil.copy2(agent_bin(), cls.install)
        with open(os.path.join(cls.install, "config", "defaults.json"), "w") as f:
            f.write("old config\n")
        cls.environ = cls.env.env(
            VORLANE_NATIVE_KEY_FILE=None,
            VORLANE_AGENT_SELFUPDATE_MANIFEST="https://updates.example.com/vorlane/manifest.json",
            VORLANE_AGENT_SELFUPDATE_HMAC_KEY=SIGNING_KEY,
            VORLANE_AGENT_SELFUPDATE_TARGET="macos-arm64",
            VORLANE_AGENT_SELFUPDATE="0",
            PATH=cls.install + os.pathsep + os.environ.get("PATH", ""),
            manifest=cls.publish())
        cls.agent = Agent(cls.env, environ=cls.environ,
                          executable=os.path.join(cls.install, "vorlane-agent")).start()
        cls.environ["key"] = cls.agent.key

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.env.cleanup()

    @classmethod
    def publish(cls):
        """A signed manifest of version 0.2.0 with one payload, both as local files."""
        payload = os.path.join(cls.env.root, "pub", "defaults.json")
        os.makedirs(os.path.dirname(payload))
        data = b"new config\n"
        with open(payload, "wb") as f:
            f.write(data)
        manifest = sign({"version": "0.2.0", "channel": "stable", "target": "macos-arm64",
                         "files": [{"path": "config/defaults.json", "size": len(data),
                                    "sha256": hashlib.sha256(data).hexdigest(),
                                    "url": payload}]}, SIGNING_KEY)
        path = os.path.join(cls.env.root, "pub", "manifest.json")
        with open(path, "w") as f:
            json.dump(manifest, f)
        return path

    def same_members(self, shown, got, where):
        """`got` has the members `shown` has, all the way down; `{}` and `[]` stand for what
        the page trimmed. Truth values, nulls and refusal texts must match too; other values
        (pids, paths, sizes) only in type."""
        if isinstance(shown, dict):
            self.assertIsInstance(got, dict, where)
            if shown:
                self.assertEqual(sorted(shown), sorted(got), where)
                for name, value in shown.items():
                    self.same_members(value, got[name], where + "." + name)
        elif isinstance(shown, list):
            self.assertIsInstance(got, list, where)
            if shown and got:
                self.same_members(shown[0], got[0], where + "[0]")
        elif shown is None or isinstance(shown, bool) or where.endswith(".error"):
            self.assertEqual(shown, got, where)
        elif isinstance(shown, str):
            self.assertIsInstance(got, str, where)
        else:
            self.assertIsInstance(got, (int, float), where)
            self.assertNotIsInstance(got, bool, where)

    def test_every_example_answers_as_shown(self):
        found = examples()
        self.assertGreaterEqual(len(found), 14)
        # curl reads ~/.curlrc: each request reports its status on standard error, and a
        # request that never ends fails the test instead of hanging it.
        with open(os.path.join(self.env.home, ".curlrc"), "w") as f:
            f.write('write-out = "%{stderr}status %{http_code}\\n"\nmax-time = 60\n')
        workdir = os.path.join(self.env.root, "work")
        os.makedirs(workdir)
        for script, kind, expected, shown, said in found:
            with self.subTest(script=script):
                run = subprocess.run(["bash", "-c", script + "\n"], env=self.environ,
                                     cwd=workdir, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=300)
                err = run.stderr.decode(errors="replace")
                if kind == "Status":
                    self.assertEqual(run.returncode, 0, err)
                    self.assertEqual(re.findall(r"^status (\d+)$", err, re.M), [str(expected)],
                                     run.stdout + run.stderr)
                else:
                    self.assertEqual(run.returncode, expected, run.stdout + run.stderr)
                if shown is not None:
                    got = json.loads(run.stdout)
                    self.same_members(json.loads(shown.replace("{…}", "{}")
                                                 .replace("[…]", "[]")), got, "answer")
                # "(a W by H PNG)": the file the example saved has that size.
                size = re.search(r"\ba (\d+) by (\d+) PNG\b", said)
                if size is not None:
                    saved = re.search(r" -o (\S+)", script)
                    self.assertIsNotNone(saved, script)
                    image = pngcheck.decode_file(os.path.join(workdir, saved.group(1)),
                                                 unfilter=False)
                    self.assertEqual((image.width, image.height),
                                     (int(size.group(1)), int(size.group(2))), said)
        for name in os.listdir(workdir):
            if name.endswith(".png"):
                pngcheck.decode_file(os.path.join(workdir, name), unfilter=False)


if __name__ == "__main__":
    unittest.main()
