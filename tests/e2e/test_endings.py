"""However the program is ended mid-sweep, it ends cleanly: the sound fades out and is gone
at once, the process ends soon with the status that way of ending calls for, says nothing
or one line, and leaves no core. The program runs on an X server of the test's own, so
that the server itself can be killed."""

import os
import signal
import tempfile
import unittest

import desktop as d
from desktop import Chirpomat, Recorder, XServer, check_ends_cleanly

# The exit deadline is the program's behaviour: half a second (0.15 to 0.2 s as measured,
# 0.4 s under AddressSanitizer), with a margin for a loaded two-core machine.
EXIT_LIMIT = 1.0

LOST = "lost the display"
# The toolkit then says nothing as it loses its display, and calls exit() at once.
WARNINGS_OFF = {"QT_LOGGING_RULES": "*.warning=false"}
CASES = [  # name, how to end it (app, X server), exit status, whether the display is lost, environment
    ("close box", lambda app, x: app.screen.delete(app.window), 0, False, {}),
    ("SIGINT", lambda app, x: app.process.send_signal(signal.SIGINT), -signal.SIGINT, False, {}),
    ("SIGTERM", lambda app, x: app.process.send_signal(signal.SIGTERM), -signal.SIGTERM, False, {}),
    ("SIGHUP", lambda app, x: app.process.send_signal(signal.SIGHUP), -signal.SIGHUP, False, {}),
    # XDestroyWindow, as `xdotool windowclose` does
    ("window destroyed by another client", lambda app, x: destroy(app), 0, False, {}),
    ("X server killed", lambda app, x: x.process.kill(), 1, True, {}),
    # XKillClient, as xkill does
    ("client killed off the display", lambda app, x: kill_client(app), 1, True, {}),
    ("X server killed, the toolkit's warnings off", lambda app, x: x.process.kill(), 1, True, WARNINGS_OFF),
    ("client killed off the display, the toolkit's warnings off", lambda app, x: kill_client(app), 1, True,
     WARNINGS_OFF),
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
        for name, end, status, lost, changes in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                x = XServer(self)
                recorder = Recorder(self)
                app = Chirpomat(self, {"DISPLAY": x.name, **changes}, cwd=folder)
                app.press(d.BEEP_IT)  # on the test's own X server
                app.wait_running(beyond=200)  # 100 Hz and up: plainly audible tones
                said = check_ends_cleanly(self, app, recorder, lambda: end(app, x), status,
                                          f"{LOST} {x.name}" if lost else None, EXIT_LIMIT)
                self.assertEqual(os.listdir(folder), [], "no core file or anything else is left")
                figures.append(f"{name}: {said}")
        print("\n" + "\n".join(figures), flush=True)

    def test_behind_a_hundred_queued_clicks(self):
        # A stuck mouse button or an input tool has queued a hundred "Beep It" and "Dead It"
        # clicks, each "Dead It" of half a second; the signal ends the program all the same,
        # without working them off. Measured against a plain ending mid-sweep just before.
        figures = []
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            name = signal.Signals(number).name
            with self.subTest(name):
                plain = Chirpomat(self)
                plain.press(d.BEEP_IT)
                plain.wait_running(beyond=200)
                code, plain_end = d.time_exit(plain.process, lambda: plain.process.send_signal(number))
                self.assertEqual(code, -number)
                app = Chirpomat(self)
                for _ in range(100):
                    app.press(d.BEEP_IT)
                    app.press(d.DEAD_IT)
                code, took = d.time_exit(app.process, lambda: app.process.send_signal(number))
                self.assertEqual(code, -number, f"ended by {name}; stderr: {app.errors()!r}")
                limit = d.end_limit(plain_end)
                self.assertLessEqual(took, limit, f"{name} ends it within {limit:.2f} s; took {took:.2f} s")
                self.assertEqual(app.errors(), "", "nothing on stderr")
                figures.append(f"{name} behind 100 queued click pairs: ended in {took:.3f} s "
                               f"(a plain ending mid-sweep: {plain_end:.3f} s)")
        print("\n" + "\n".join(figures), flush=True)


if __name__ == "__main__":
    unittest.main()
