"""Without its sound server the program goes on: when the server stops mid-sweep, and when
there is none from the start, the tones go on silently at their pace, the program says so
in one line on standard error, and the window works as before."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import desktop as d
from desktop import Chirpomat, Recorder, environment, time_exit, wait_for

STEPS_A_SECOND = 50  # one tone of 20 ms a step
PACE_TOLERANCE = 0.2


def pace(app, seconds):
    """How many steps a second the reading advances, read over AT-SPI for seconds."""
    samples = []  # (moment of the read, value read)
    end = time.monotonic() + seconds
    while True:
        before = time.monotonic()
        value = app.reading()
        after = time.monotonic()
        if value is None:
            raise AssertionError(f"the text box reads {app.text()!r}, not a running sweep")
        samples.append(((before + after) / 2, value))
        if after >= end:
            break
        time.sleep(0.02)
    (start, first), (stop, last) = samples[0], samples[-1]
    return (last - first) / 2 / (stop - start)  # the reading shows 2 per step


def lines(text):
    return text.splitlines()


class SoundServer:
    """A sound server of the test's own, of the desktop's kind, with a null sink, that the
    test may stop. Like the desktop's server, it is not found through the session bus."""

    SINK = "lost"
    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sound-server")

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="chirpomat-sound-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.changes = {"PULSE_SERVER": f"unix:{self.folder}/pulse/native"}
        test.addCleanup(self.end)
        run = subprocess.run([self.SCRIPT, "start", self.folder, self.SINK], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=d.START_LIMIT,
                             env=environment({"DBUS_SESSION_BUS_ADDRESS": None}))
        test.assertEqual(run.returncode, 0, f"the test's sound server did not start: {run.stderr!r}")

    def end(self):
        """Ends the server and all that came with it, and waits until they have gone."""
        subprocess.run([self.SCRIPT, "stop", self.folder], stdin=subprocess.DEVNULL, timeout=d.LIMIT, check=True)


class SoundLost(unittest.TestCase):
    def check_pace(self, steps, when):
        self.assertLessEqual(abs(steps - STEPS_A_SECOND), STEPS_A_SECOND * PACE_TOLERANCE,
                             f"{when}: the sweep advances {steps:.1f} steps a second, not {STEPS_A_SECOND}")

    def check_still_works(self, app):
        """'Dead It' stops the sweep; a second one is refused in a box that can be
        dismissed; closing the window ends the program with code 0 within 1 s."""
        clicked = time.monotonic()
        app.click(d.DEAD_IT)
        wait_for(lambda: app.text() == d.RESET_TEXT and app.value() == 0, d.LIMIT,
                 f"after 'Dead It' the text reads {d.RESET_TEXT!r} and the bar 0")
        took = time.monotonic() - clicked
        self.assertLessEqual(took, 1.5, f"'Dead It' resets the display within 1.5 s; took {took:.2f} s")

        app.click(d.DEAD_IT)
        box = wait_for(app.boxes, d.LIMIT, "a second 'Dead It' brings up the refusal box")[0]
        seen = wait_for(app.accessible_box, d.LIMIT, "the refusal box is seen over AT-SPI")
        self.assertIn(d.MESSAGE_OFF, [seen.getChildAtIndex(i).name for i in range(seen.childCount)],
                      "the box says that the beep is off already")
        wait_for(lambda: app.screen.focus().id == box.id, d.LIMIT, "the box takes the keyboard focus")
        d.xdotool("key", "Return")
        wait_for(lambda: not app.boxes(), d.LIMIT, "Return dismisses the box")

        code, took = time_exit(app.process, lambda: app.screen.delete(app.window))
        self.assertIsNotNone(code, f"chirpomat still runs {took:.1f} s after its window was closed")
        self.assertEqual(code, 0, f"exit code after closing the window; stderr: {app.errors()!r}")
        self.assertLessEqual(took, 1.0, f"closing the window ends the program within 1 s; took {took:.2f} s")

    def test_server_stops_mid_sweep(self):
        server = SoundServer(self)
        recorder = Recorder(self, f"{SoundServer.SINK}.monitor", server.changes)
        app = Chirpomat(self, server.changes)
        app.click(d.BEEP_IT)
        app.wait_running(beyond=200)  # past 100 steps
        wait_for(lambda: (recorder.peak(time.monotonic() - 0.5) or 0) > d.AUDIBLE, d.LIMIT,
                 "the sweep is heard on the test's sound server")
        before = pace(app, 1.0)
        self.check_pace(before, "with the sound server")
        self.assertEqual(app.errors(), "", "nothing on stderr while the sound server is there")

        stopped = time.monotonic()
        server.end()
        said = wait_for(app.errors, d.LIMIT, "a line on stderr after the sound server stopped")
        took = time.monotonic() - stopped
        after = pace(app, 2.0)
        print(f"\nthe line came {took:.2f} s after the server stopped: {said.strip()!r}; "
              f"steps a second before: {before:.1f}, after: {after:.1f}", flush=True)
        self.assertLessEqual(took, 2.0, f"the line on stderr comes within 2 s of the loss, not after {took:.2f} s")
        self.check_pace(after, "after the sound server stopped")
        self.assertLessEqual(abs(after - before), before * PACE_TOLERANCE,
                             f"the pace after the loss ({after:.1f} steps a second) is the one before ({before:.1f})")

        self.check_still_works(app)
        said = lines(app.errors())
        self.assertEqual(len(said), 1, f"exactly one line on stderr in all, not {said}")
        self.assertIn("the sound device went away", said[0], "the line names the loss")

    def test_no_server_at_start(self):
        recorder = Recorder(self)  # the desktop's server, which the program must not find
        with tempfile.TemporaryDirectory() as folder:
            no_alsa = os.path.join(folder, "alsa.conf")
            open(no_alsa, "w").close()
            # No server answers at that socket, and with an empty configuration ALSA knows
            # no device either, as on a machine without a sound card.
            app = Chirpomat(self, {"PULSE_SERVER": f"unix:{folder}/pulse/native", "ALSA_CONFIG_PATH": no_alsa})
            app.click(d.BEEP_IT)
            clicked = time.monotonic()
            app.wait_running()
            steps = pace(app, 1.5)
            print(f"\nwithout a sound server: {steps:.1f} steps a second; said: {app.errors().strip()!r}", flush=True)
            self.check_pace(steps, "without a sound server")
            self.assertLessEqual(recorder.peak(clicked) or 0, d.AUDIBLE,
                                 "nothing reaches the desktop's sound server")
            self.check_still_works(app)
            said = lines(app.errors())
            self.assertEqual(len(said), 1, f"exactly one line on stderr, not {said}")
            self.assertIn("no sound device", said[0], "the line says that there is no sound device")


if __name__ == "__main__":
    unittest.main()
