"""The README's request examples, pasted as they stand into a shell beside a service on the
default simulated desktop, each get a 200. The examples are read out of README.md itself,
so the two cannot drift apart."""

import os
import re
import subprocess
import unittest

import pngcheck
from agentproc import Agent, AgentEnv

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def example_blocks():
    """The indented code blocks of the README that send a request with curl, each as the
    list of its lines (indentation removed)."""
    with open(README) as f:
        lines = f.read().splitlines()
    blocks, block = [], []

    def close():
        if any(l.startswith("curl ") for l in block):
            blocks.append(block)

    for line in lines:
        if line.startswith("    "):
            block.append(line[4:])
        elif line.strip():  # text ends a block; a blank line may sit inside one
            close()
            block = []
    close()
    return blocks


class ReadmeExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = AgentEnv()
        # The README reads the key from where the service keeps it without configuration.
        cls.environ = cls.env.env(VORLANE_NATIVE_KEY_FILE=None)
        cls.agent = Agent(cls.env, environ=cls.environ).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.env.cleanup()

    def test_every_request_example_answers_200(self):
        blocks = example_blocks()
        self.assertTrue(blocks, "the README shows no curl example")
        # curl reads ~/.curlrc: each request reports its status on standard error, and a
        # request that never ends fails the test instead of hanging it.
        with open(os.path.join(self.env.home, ".curlrc"), "w") as f:
            f.write('write-out = "%{stderr}status %{http_code}\\n"\nmax-time = 60\n')
        workdir = os.path.join(self.env.root, "work")
        os.makedirs(workdir)
        for block in blocks:
            script = "\n".join(block) + "\n"
            with self.subTest(script=script):
                run = subprocess.run(["bash", "-c", script], env=self.environ, cwd=workdir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     timeout=300)
                err = run.stderr.decode(errors="replace")
                requests = [l for l in block if l.startswith("curl ")]
                self.assertEqual(run.returncode, 0, err)
                self.assertEqual(re.findall(r"^status (\d+)$", err, re.M),
                                 ["200"] * len(requests), run.stdout + run.stderr)
        # What an example saves is what its request answered.
        for name in os.listdir(workdir):
            if name.endswith(".png"):
                pngcheck.decode_file(os.path.join(workdir, name), unfilter=False)


if __name__ == "__main__":
    unittest.main()
