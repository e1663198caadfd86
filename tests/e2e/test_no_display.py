"""Without a display the program says so in one line and exits with code 1."""

import os
import subprocess
import tempfile
import unittest

import desktop as d

CASES = [  # name, environment changes (None: unset)
    ("no_display_at_all", {"DISPLAY": None, "WAYLAND_DISPLAY": None}),
    ("a_display_that_nobody_serves", {"DISPLAY": ":1999", "WAYLAND_DISPLAY": None}),
]


class NoDisplay(unittest.TestCase):
    def test_one_line_and_code_1(self):
        for name, changes in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                env = {k: v for k, v in os.environ.items() if k not in changes and k != "QT_QPA_PLATFORM"}
                env.update({k: v for k, v in changes.items() if v is not None})
                run = subprocess.run([d.binary()], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=60)
                err = run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, 1, f"exit code (a negative one is a signal); stderr: {err!r}")
                self.assertEqual(run.stdout, b"", "nothing on stdout")
                self.assertTrue(err.endswith("\n") and err.count("\n") == 1 and err.strip(),
                                f"exactly one line on stderr, not {err!r}")
                self.assertIn("display", err.lower(), "the line says that there is no display")
                self.assertEqual(os.listdir(folder), [], "no core file or anything else is left")


if __name__ == "__main__":
    unittest.main()
