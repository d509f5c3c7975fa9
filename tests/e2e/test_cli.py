"""The command line of the real binary: output lines, exit statuses and files."""

import json
import os
import subprocess
import unittest

import pngcheck
from agentproc import AgentEnv, agent_bin

TWO_DISPLAYS = {
    "displays": [
        {"x": 0, "y": 0, "width": 1440, "height": 900, "scale": 2},
        {"x": 1440, "y": 0, "width": 800, "height": 600, "scale": 1},
    ],
}


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.env = AgentEnv()
        self.addCleanup(self.env.cleanup)

    def line(self, *args, status=0, **kw):
        """Runs a command and returns its one output object, checking the exit status
        and that the output is exactly one line."""
        proc = self.env.run(*args, **kw)
        self.assertEqual(proc.returncode, status, (args, proc.stdout, proc.stderr))
        out = proc.stdout
        self.assertTrue(out.endswith(b"\n"), out)
        self.assertEqual(out.count(b"\n"), 1, out)
        return out, json.loads(out)

    def test_unknown_commands(self):
        for arg in ["bogus", "", "INFO", "info ", "Serve", "screenshot\t", "--help"]:
            out, _ = self.line(arg, status=2)
            self.assertEqual(out, json.dumps({"error": "unknown command " + arg, "ok": False},
                                              separators=(",", ":")).encode() + b"\n")
        out, _ = self.line("<&>", status=2)
        self.assertEqual(out, b'{"error":"unknown command \\u003c\\u0026\\u003e","ok":false}\n')

    def test_usage_lines(self):
        out, _ = self.line("screenshot", status=2)
        self.assertEqual(
            out, b'{"error":"usage: vorlane-agent screenshot \\u003cpath\\u003e '
                 b'[displayIndex]","ok":false}\n')
        self.assertEqual(os.listdir(self.env.tmpdir), [])
        out, _ = self.line("input", status=2)
        self.assertEqual(
            out, b'{"error":"usage: vorlane-agent input \'\\u003cjson-array-of-actions\\u003e\'",'
                 b'"ok":false}\n')

    def test_screenshot_default_display(self):
        out, result = self.line("screenshot", "shot.png")
        path = os.path.join(self.env.root, "shot.png")  # relative to the working folder
        self.assertEqual(result, {"bytes": os.path.getsize(path), "ok": True, "path": "shot.png"})
        image = pngcheck.decode_file(path, unfilter=False)
        self.assertEqual((image.width, image.height), (2560, 1600))

    def test_screenshot_display_index_argument(self):
        self.env.set_desktop(TWO_DISPLAYS)
        cases = [
            ([], (2880, 1800)),
            (["0"], (2880, 1800)),
            (["1"], (800, 600)),
            (["1abc"], (800, 600)),
            (["abc"], (2880, 1800)),
            (["+1"], (800, 600)),
            (["1.9"], (800, 600)),
            (["4294967297"], (800, 600)),
            (["1", "ignored", "too"], (800, 600)),
        ]
        for extra, size in cases:
            with self.subTest(extra=extra):
                path = os.path.join(self.env.root, "d.png")
                _, result = self.line("screenshot", path, *extra)
                self.assertTrue(result["ok"], result)
                image = pngcheck.decode_file(path, unfilter=False)
                self.assertEqual((image.width, image.height), size)
                os.remove(path)

    def test_screenshot_failures_exit_zero(self):
        for index in ["-1", "2"]:
            _, result = self.line("screenshot", "x.png", index, env=self.env.env(
                VORLANE_SIM_DESKTOP=None))
            self.assertFalse(result["ok"])
            self.assertEqual(result["rc"], -2)
            self.assertEqual(sorted(result), ["error", "ok", "rc"])
            if index == "-1":
                self.assertIn("4294967295", result["error"])
        self.assertFalse(os.path.exists(os.path.join(self.env.root, "x.png")))
        # A folder that does not exist: the native writer's failure, still status 0.
        _, result = self.line("screenshot", "/nonexistent/dir/x.png")
        self.assertFalse(result["ok"])
        self.assertLess(result["rc"], 0)

    def test_invalid_utf8_in_a_result_is_written_as_replacement(self):
        proc = self.env.run(b"screenshot", b"shot-\xff.png")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"\\ufffd", proc.stdout)
        self.assertTrue(proc.stdout.endswith(b"\n"))
        json.loads(proc.stdout)

    def test_reports(self):
        _, info = self.line("info")
        self.assertEqual(sorted(info), ["cursor", "hid", "identity", "main_display", "tcc"])
        self.assertEqual(info["main_display"], [2560, 1600])
        self.assertEqual(len(info["cursor"]), 2)
        self.assertEqual(info["identity"],
                         {"bundle_id": "com.vorlane.desktop", "display_name": "Vorlane"})
        _, status = self.line("tcc-status")
        self.assertNotIn("ok", status)
        self.assertNotIn("request", status)
        self.assertEqual(sorted(status["capabilities"]),
                         ["accessibility", "removable_volumes", "screen_recording"])

    def test_tcc_request_passes_names_unchecked(self):
        opens = self.env.standin("/usr/bin/open")
        _, report = self.line("tcc-request", "bogus", "accessibility")
        self.assertEqual(report["request"]["bogus"],
                         {"attempted": False, "error": "unknown permission", "grant": "bogus"})
        self.assertTrue(report["request"]["accessibility"]["attempted"])
        self.assertEqual(len(self.env.calls(opens)), 1)  # only accessibility's pane

        _, report = self.line("tcc-request")
        self.assertEqual(sorted(report["request"]),
                         ["accessibility", "removable_volumes", "screen_recording"])

    def test_input(self):
        cases = [
            ("{}", 2), ("[1,", 2), ('[{"action":"move","x":"a"}]', 2), ("", 2),
            ("[]", 0), ("null", 0),
        ]
        for arg, status in cases:
            with self.subTest(arg=arg):
                _, result = self.line("input", arg, status=status)
                if status == 2:
                    self.assertEqual(sorted(result), ["error", "ok"])
                    self.assertTrue(result["error"].startswith("bad json: "), result)
                else:
                    self.assertTrue(result["ok"], result)
                    self.assertEqual(result["results"], [])

        _, result = self.line("input", '[{"action":"move","x":10,"y":20},{"action":"bogus"}]')
        self.assertFalse(result["ok"])
        self.assertEqual([r["ok"] for r in result["results"]], [True, False])
        self.assertTrue(any(e.get("x") == 10 and e.get("y") == 20
                            for e in self.env.sim_events()), self.env.sim_events())

    def test_input_without_accessibility(self):
        self.env.set_desktop({"accessibility": False})
        _, result = self.line("input", '[{"action":"move","x":1,"y":1}]')
        self.assertFalse(result["ok"])
        self.assertIn("Accessibility is not granted", result["error"])

    def test_output_to_a_closed_pipe_is_ignored(self):
        for args, status in [(["tcc-status"], 0), (["bogus"], 2)]:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    proc = subprocess.run([agent_bin(), *args], env=self.env.env(),
                                          cwd=self.env.root, stdout=write_end,
                                          stderr=subprocess.PIPE, timeout=60)
                finally:
                    os.close(write_end)
                self.assertEqual(proc.returncode, status, proc.stderr)

    def test_serve_refuses_a_bad_key_file(self):
        os.makedirs(os.path.dirname(self.env.key_file))
        with open(self.env.key_file, "w") as f:
            f.write("ab" * 31 + "a")
        proc = self.env.run("serve", timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode(),
                         f"vorlane-agent serve: cannot load/create key at {self.env.key_file}: "
                         "native key must be exactly 64 hex characters\n")
        with open(self.env.key_file) as f:
            self.assertEqual(f.read(), "ab" * 31 + "a")

    def test_a_desktop_file_that_cannot_be_read_ends_with_status_1(self):
        """As a start-up failure: one line on standard error and status 1, never a crash;
        the service stops before it makes its key or listens."""
        broken = os.path.join(self.env.root, "broken.json")
        with open(broken, "w") as f:
            f.write('{"displays": [')
        off_origin = os.path.join(self.env.root, "off-origin.json")
        with open(off_origin, "w") as f:
            json.dump({"displays": [{"x": 10, "y": 0, "width": 800, "height": 600}]}, f)
        missing = os.path.join(self.env.root, "missing.json")
        cases = [
            (broken, f"macsim: VORLANE_SIM_DESKTOP file {broken}: not valid JSON\n"),
            (missing, f"macsim: cannot read VORLANE_SIM_DESKTOP file {missing}: "
                      "No such file or directory\n"),
            (off_origin, f"macsim: VORLANE_SIM_DESKTOP file {off_origin}: displays[0]: the main "
                         "display must lie at x 0, y 0 (the origin of the global display space); "
                         "place the other displays around it\n"),
        ]
        for path, line in cases:
            for args in [["info"], ["screenshot", "shot.png"], ["serve"]]:
                with self.subTest(desktop=os.path.basename(path), args=args):
                    proc = self.env.run(*args, env=self.env.env(VORLANE_SIM_DESKTOP=path),
                                        timeout=20)
                    self.assertEqual(proc.returncode, 1, proc.stderr)
                    self.assertEqual(proc.stdout, b"")
                    self.assertEqual(proc.stderr.decode(), line)
        self.assertFalse(os.path.exists(self.env.key_file))
        self.assertFalse(os.path.exists(os.path.join(self.env.root, "shot.png")))


if __name__ == "__main__":
    unittest.main()
