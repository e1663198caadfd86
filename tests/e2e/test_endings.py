"""However the program is ended mid-sweep, it ends cleanly: the sound fades out and is gone
at once, the process ends soon with the status that way of ending calls for, says nothing
or one line, and leaves no core. The program runs on an X server of the test's own, so
that the server itself can be killed."""

import os
import signal
import tempfile
import time
import unittest

import desktop as d
from desktop import Chirpomat, Recorder, XServer, time_exit, wait_for

# The exit deadline is the program's behaviour: half a second (0.15 to 0.2 s as measured),
# with a margin for a loaded two-core machine.
EXIT_LIMIT = 1.0
# From the end on, the null sink must be silent after this long (its latency included).
SILENT_AFTER = 0.2
FADED = 0.5  # see Recorder.fade_out

LOST = "lost the display"
CASES = [  # name, how to end it (app, X server), exit status, what stderr says
    ("close box", lambda app, x: app.screen.delete(app.window), 0, None),
    ("SIGINT", lambda app, x: app.process.send_signal(signal.SIGINT), -signal.SIGINT, None),
    ("SIGTERM", lambda app, x: app.process.send_signal(signal.SIGTERM), -signal.SIGTERM, None),
    ("SIGHUP", lambda app, x: app.process.send_signal(signal.SIGHUP), -signal.SIGHUP, None),
    # XDestroyWindow, as `xdotool windowclose` does
    ("window destroyed by another client", lambda app, x: destroy(app), 0, None),
    ("X server killed", lambda app, x: x.process.kill(), 1, LOST),
    # XKillClient, as xkill does
    ("client killed off the display", lambda app, x: kill_client(app), 1, LOST),
]


def destroy(app):
    app.window.destroy()
    app.screen.display.sync()


def kill_client(app):
    app.window.kill_client()
    app.screen.display.sync()


class Endings(unittest.TestCase):
    def test_mid_sweep(self):
        figures = []
        for name, end, status, said in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                x = XServer(self)
                recorder = Recorder(self)
                app = Chirpomat(self, {"DISPLAY": x.name}, cwd=folder)
                app.press(d.BEEP_IT)  # on the test's own X server
                app.wait_running(beyond=200)  # 100 Hz and up: plainly audible tones
                wait_for(lambda: (recorder.peak(time.monotonic() - 0.5) or 0) > d.AUDIBLE, d.LIMIT,
                         "the sweep is heard on the null sink")
                code, took = time_exit(app.process, lambda: end(app, x))
                ended = time.monotonic() - took
                errors = app.errors()
                self.assertEqual(code, status, f"exit status (None: still running); stderr: {errors!r}")
                self.assertLessEqual(took, EXIT_LIMIT, f"the program ends within {EXIT_LIMIT} s; took {took:.2f} s")
                if said is None:
                    self.assertEqual(errors, "", "nothing on stderr")
                else:
                    self.assertEqual(errors.count("\n"), 1, f"one line on stderr, not {errors!r}")
                    self.assertIn(f"{said} {x.name}", errors, "the line says that the display was lost")
                self.assertEqual(os.listdir(folder), [], "no core file or anything else is left")

                wait_for(lambda: (recorder.last_arrival() or 0) > ended + SILENT_AFTER + 1.0, d.LIMIT,
                         "the recording runs on after the end")
                last = recorder.last_sound() - ended
                self.assertLessEqual(last, SILENT_AFTER, f"the sound is gone {SILENT_AFTER} s after the end, "
                                                         f"but plays until {last:.2f} s after it")
                fade = recorder.fade_out()
                self.assertLessEqual(fade, FADED, f"the sound fades out rather than stop mid-tone "
                                                  f"(its last 2 ms at {fade:.2f} of the tone's level)")
                figures.append(f"{name}: status {code}, ended in {took:.3f} s, last sound {last:+.3f} s, "
                               f"fade {fade:.2f}")
        print("\n" + "\n".join(figures), flush=True)


if __name__ == "__main__":
    unittest.main()
