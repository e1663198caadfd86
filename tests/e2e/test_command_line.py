"""The command line, answered as Linux programs do, all without a display: usage and
version on stdout with status 0; a mistake named in one line on stderr, with where to
look, and status 2; Qt's own options passed on to Qt; a display that cannot be opened
named as it was asked for, and a platform plugin that cannot be loaded named as such."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import desktop as d

VERSION = os.environ.get("CHIRPOMAT_VERSION", "")
USAGE = re.compile(r"^Usage: chirpomat \[options\]\n(.|\n)*-h, --help(.|\n)*-v, --version(.|\n)*\n$")
TRY = "Try 'chirpomat --help'.\n"
NOTHING = re.compile(r"^$")


def exactly(text):
    return re.compile("^" + re.escape(text) + "$")


NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
CASES = [  # name, argv (None: none at all), environment changes, status, stdout, stderr
    ("--help", ["chirpomat", "--help"], {}, 0, USAGE, NOTHING),
    ("-h", ["chirpomat", "-h"], {}, 0, USAGE, NOTHING),
    ("--version", ["chirpomat", "--version"], {}, 0, exactly(f"chirpomat {VERSION}\n"), NOTHING),
    ("-v", ["chirpomat", "-v"], {}, 0, exactly(f"chirpomat {VERSION}\n"), NOTHING),
    ("an unknown option", ["chirpomat", "--bogus"], {}, 2, NOTHING,
     exactly("chirpomat: unknown option '--bogus'\n" + TRY)),
    ("an unknown short option", ["chirpomat", "-x"], {}, 2, NOTHING,
     exactly("chirpomat: unknown option '-x'\n" + TRY)),
    ("a stray argument", ["chirpomat", "tune.wav"], {}, 2, NOTHING,
     exactly("chirpomat: unexpected argument 'tune.wav'\n" + TRY)),
    ("Qt's option without its value", ["chirpomat", "-display"], {}, 2, NOTHING,
     exactly("chirpomat: missing value after '-display'\n" + TRY)),
    ("an empty argv[0]: the title from the executable", ["", "--bogus"], {}, 2, NOTHING,
     exactly("chirpomat: unknown option '--bogus'\n" + TRY)),
    ("no argv at all: the title from the executable", None, {}, 1, NOTHING,
     exactly("chirpomat: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n")),
    ("the title from argv[0]", ["/opt/Tone.Sweep", "-x"], {}, 2, NOTHING,
     exactly("Tone: unknown option '-x'\nTry 'Tone --help'.\n")),
    # Qt takes its own options: -display over DISPLAY, -style and -reverse quietly.
    ("-display names the display", ["chirpomat", "-display", ":177", "-style", "fusion", "-reverse"],
     {"DISPLAY": ":1999"}, 1, NOTHING, exactly("chirpomat: cannot open the display :177: no X server answers\n")),
    ("DISPLAY names the display", ["chirpomat", "-style=fusion"], {"DISPLAY": ":1999"}, 1, NOTHING,
     exactly("chirpomat: cannot open the display :1999: no X server answers\n")),
    ("WAYLAND_DISPLAY names the display", ["chirpomat", "-platform", "wayland"],
     {"WAYLAND_DISPLAY": "nobody-here"}, 1, NOTHING,
     exactly("chirpomat: cannot open the Wayland display nobody-here: no Wayland compositor answers\n")),
    ("a platform plugin that is not there", ["chirpomat", "-platform", "nosuchplugin"], {}, 1, NOTHING,
     re.compile(r"^chirpomat: the platform plugin \"nosuchplugin\" cannot be loaded \(available: .*xcb.*\)\n$")),
    # The plugin starts, with no screen: its first window would abort.
    ("a platform plugin without a screen", ["chirpomat", "-platform", "linuxfb:fb=/dev/no-framebuffer"], {}, 1,
     NOTHING, exactly('chirpomat: the platform plugin "linuxfb" cannot open its display\n')),
    ("an overlong unknown option: its start", ["chirpomat", "--" + "x" * 100_000], {}, 2, NOTHING,
     exactly("chirpomat: unknown option '--" + "x" * 58 + "…'\n" + TRY)),
    ("an overlong stray argument: its start", ["chirpomat", "y" * 100_000], {}, 2, NOTHING,
     exactly("chirpomat: unexpected argument '" + "y" * 60 + "…'\n" + TRY)),
]

# Runs a program with no argv at all, which subprocess cannot: execve with an empty list.
EXEC_WITHOUT_ARGV = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
env = [f"{k}={v}".encode() for k, v in os.environ.items()] + [None]
libc.execve(sys.argv[1].encode(), (ctypes.c_char_p * 1)(None), (ctypes.c_char_p * len(env))(*env))
sys.exit(f"execve: {os.strerror(ctypes.get_errno())}")
"""


class CommandLine(unittest.TestCase):
    def test_table(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$", "CHIRPOMAT_VERSION: the project's version")
        for name, argv, changes, status, stdout, stderr in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                env = d.environment({**NO_DISPLAY, "QT_QPA_PLATFORM": None, "XDG_RUNTIME_DIR": folder, **changes})
                command = [sys.executable, "-c", EXEC_WITHOUT_ARGV, d.binary()] if argv is None else argv
                run = subprocess.run(command, executable=None if argv is None else d.binary(), cwd=folder,
                                     env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=d.LIMIT)
                out, err = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, status, f"exit status; stdout: {out!r}, stderr: {err!r}")
                self.assertRegex(out, stdout, "what stdout says")
                self.assertRegex(err, stderr, "what stderr says")
                self.assertEqual(os.listdir(folder), [], "no core file or anything else is left")

    def test_an_answer_that_cannot_be_written(self):
        # The answer goes nowhere: one line that says why and status 1, as GNU tools do.
        def closed_pipe():
            reader, writer = os.pipe()
            os.close(reader)
            return writer

        cases = [  # name, argument, opens standard output, the reason
            ("--help into a full disk", "--help", lambda: os.open("/dev/full", os.O_WRONLY),
             "No space left on device"),
            ("--version into a full disk", "--version", lambda: os.open("/dev/full", os.O_WRONLY),
             "No space left on device"),
            ("--help into a closed pipe", "--help", closed_pipe, "Broken pipe"),
            ("--version into a closed pipe", "--version", closed_pipe, "Broken pipe"),
        ]
        for name, argument, output, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                env = d.environment({**NO_DISPLAY, "QT_QPA_PLATFORM": None, "XDG_RUNTIME_DIR": folder})
                stdout = output()
                try:
                    run = subprocess.run(["chirpomat", argument], executable=d.binary(), cwd=folder, env=env,
                                         stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                         timeout=d.LIMIT)
                finally:
                    os.close(stdout)
                self.assertEqual(run.returncode, 1, f"exit status; stderr: {run.stderr!r}")
                self.assertEqual(run.stderr.decode(), f"chirpomat: write error: {reason}\n")


if __name__ == "__main__":
    unittest.main()
