"""Without its sound server the program goes on: when the server stops or hangs mid-sweep,
and when there is none from the start, the tones go on silently at their pace, the program
says so in one line on standard error, and the window works as before. Between sweeps it
holds no playing stream, and every sweep is heard at once."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import desktop as d
from desktop import Chirpomat, Recorder, environment, time_exit, wait_for

STEPS_A_SECOND = 50  # one tone of 20 ms a step
PACE_TOLERANCE = 0.2
IDLE_WINDOW = 3.0        # seconds over which idle CPU is measured
FIRST_TONE_LIMIT = 0.15  # an open stream takes about 70 ms; a new one took 220 ms


def cpu_share(pid, seconds):
    """The percentage of one core that all threads of pid use over seconds."""
    def used():
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total
    start, at = used(), time.monotonic()
    time.sleep(seconds)
    return (used() - start) / 1e9 / (time.monotonic() - at) * 100


def playing_streams(pid):
    """The sink inputs of process pid that are not corked, as pactl lists them."""
    run = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True, timeout=d.LIMIT,
                         check=True, env=environment({"LC_ALL": "C"}))
    playing = []
    for entry in run.stdout.split("Sink Input #")[1:]:
        if f'application.process.id = "{pid}"' in entry and "Corked: no" in entry:
            playing.append(entry.split()[0])
    return playing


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


class Started(d.Chirpomat):
    """The program with its standard error on the descriptor err (else a file to read), and
    limits set before it starts: resource.RLIMIT_* to a number."""

    def __init__(self, test, changes, err=None, limits=None):
        self.screen = d.Screen()
        test.addCleanup(self.screen.close)
        self.stderr = tempfile.TemporaryFile()
        test.addCleanup(self.stderr.close)
        limit = (lambda: [resource.setrlimit(k, (v, v)) for k, v in limits.items()]) if limits else None
        self.process = subprocess.Popen([d.binary()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr if err is None else err, env=environment(changes),
                                        preexec_fn=limit)
        test.addCleanup(self.end)
        self.pid = self.process.pid
        self.window = wait_for(self._main_window, d.START_LIMIT, "the main window is shown")
        self.find_accessible()


def address_space_kib(pid):
    """The virtual memory that process pid holds."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))


def full_pipe():
    """A pipe whose buffer is full and that nobody reads: (read end, write end)."""
    read, write = os.pipe()
    os.set_blocking(write, False)
    try:
        while True:
            os.write(write, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write, True)  # as the program's stderr is: a write blocks
    return read, write


def without_server(folder):
    """The environment in which no sound server answers, whichever way the sound libraries
    look for one (PulseAudio's socket, PipeWire's, the runtime folder), and ALSA, with an
    empty configuration, knows no device either, as on a machine without a sound card."""
    no_alsa = os.path.join(folder, "alsa.conf")
    open(no_alsa, "w").close()
    return {"PULSE_SERVER": f"unix:{folder}/pulse/native", "PIPEWIRE_REMOTE": f"{folder}/pipewire-0",
            "XDG_RUNTIME_DIR": folder, "ALSA_CONFIG_PATH": no_alsa}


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

    def hang(self):
        """Stops the server's process, so that it takes connections but answers nothing."""
        with open(os.path.join(self.folder, "server.pid")) as f:
            os.kill(int(f.read()), signal.SIGSTOP)

    def end(self):
        """Ends the server and all that came with it, and waits until they have gone."""
        subprocess.run([self.SCRIPT, "stop", self.folder], stdin=subprocess.DEVNULL, timeout=d.LIMIT, check=True)


class SoundLost(unittest.TestCase):
    def check_pace(self, steps, when):
        self.assertLessEqual(abs(steps - STEPS_A_SECOND), STEPS_A_SECOND * PACE_TOLERANCE,
                             f"{when}: the sweep advances {steps:.1f} steps a second, not {STEPS_A_SECOND}")

    def check_still_works(self, app, close_limit=1.0):
        """'Dead It' stops the sweep; a second one is refused in a box that can be
        dismissed; closing the window ends the program with code 0 within close_limit s, or
        twice a plain close's time where the machine is slower than that now."""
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

        limit = d.end_limit(d.plain_close(self), close_limit)
        code, took = time_exit(app.process, lambda: app.screen.delete(app.window))
        self.assertIsNotNone(code, f"chirpomat still runs {took:.1f} s after its window was closed")
        self.assertEqual(code, 0, f"exit code after closing the window; stderr: {app.errors()!r}")
        self.assertLessEqual(took, limit, f"closing the window ends the program within {limit:.2f} s; took {took:.2f} s")

    def test_server_lost_mid_sweep(self):
        for how in ("ends", "hangs"):
            with self.subTest(f"the server {how}"):
                self.check_server_lost(how)

    def check_server_lost(self, how):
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

        server.end() if how == "ends" else server.hang()
        stopped = time.monotonic()  # the server is gone, or stopped
        said = wait_for(app.errors, d.LIMIT, f"a line on stderr after the sound server {how}")
        took = time.monotonic() - stopped
        after = pace(app, 2.0)
        print(f"\nthe line came {took:.2f} s after the server stopped: {said.strip()!r}; "
              f"steps a second before: {before:.1f}, after: {after:.1f}", flush=True)
        self.assertLessEqual(took, 2.0, f"the line on stderr comes within 2 s of the loss, not after {took:.2f} s")
        self.check_pace(after, "after the sound server stopped")
        self.assertLessEqual(abs(after - before), before * PACE_TOLERANCE,
                             f"the pace after the loss ({after:.1f} steps a second) is the one before ({before:.1f})")

        # "Beep It" starts a sweep again, which goes on at its pace
        app.click(d.DEAD_IT)
        wait_for(lambda: app.text() == d.RESET_TEXT, d.LIMIT, "'Dead It' resets the display")
        app.click(d.BEEP_IT)
        app.wait_running()
        self.check_pace(pace(app, 1.0), f"a new sweep after the sound server {how}")

        # Nothing waits on a server that does not answer: the close takes no longer.
        self.check_still_works(app, close_limit=0.5)
        said = lines(app.errors())
        self.assertEqual(len(said), 1, f"exactly one line on stderr in all, not {said}")
        self.assertIn("the sound device went away", said[0], "the line names the loss")

    def start_without_sound(self, folder, closed=()):
        """The program started where no sound server answers at its socket, and where ALSA,
        with an empty configuration, knows no device either, as on a machine without a sound
        card; the sweep started and running."""
        app = Chirpomat(self, without_server(folder), closed)
        app.click(d.BEEP_IT)
        app.wait_running()
        return app

    def test_idle_after_sweep(self):
        """Once a sweep is stopped and its fade-out heard, the program holds no playing
        stream, and takes no more of the processor than before its first sweep."""
        recorder = Recorder(self)
        app = Chirpomat(self)
        before = cpu_share(app.pid, IDLE_WINDOW)
        app.click(d.BEEP_IT)
        app.wait_running(beyond=100)
        wait_for(lambda: (recorder.peak(time.monotonic() - 0.3) or 0) > d.AUDIBLE, d.LIMIT, "the sweep is heard")
        app.click(d.DEAD_IT)
        wait_for(lambda: app.text() == d.RESET_TEXT, d.LIMIT, "'Dead It' resets the display")
        wait_for(lambda: not playing_streams(app.pid), d.LIMIT,
                 "the program's stream is corked or closed after the stop (pactl list sink-inputs)")
        after = cpu_share(app.pid, IDLE_WINDOW)
        print(f"\nidle: {before:.2f} % of a core before the first sweep, {after:.2f} % after a stop", flush=True)
        # A stream left playing doubles it; the margin is for a loaded machine and the sanitizers.
        self.assertLessEqual(after, max(before * 1.5, before + 0.25), f"idle takes {after:.2f} % of a core after a sweep, "
                                                   f"{before:.2f} % before the first")

    def test_first_tone_at_once(self):
        """From the click on "Beep It" to the first tone on the sink: the first sweep and
        a later one, started from a corked stream, as soon as an open stream would."""
        recorder = Recorder(self)
        app = Chirpomat(self)
        delays = {}
        for sweep in ("first", "later"):
            clicked = time.monotonic()
            app.press(d.BEEP_IT)
            heard = wait_for(lambda: recorder.first_sound(clicked), d.LIMIT, f"the {sweep} sweep is heard")
            delays[sweep] = heard - clicked
            app.press(d.DEAD_IT)
            wait_for(lambda: app.text() == d.RESET_TEXT, d.LIMIT, "'Dead It' resets the display")
            wait_for(lambda: not playing_streams(app.pid), d.LIMIT, "the stream is corked after the stop")
        print(f"\nclick to first tone: {', '.join(f'{k} sweep {v * 1000:.0f} ms' for k, v in delays.items())}",
              flush=True)
        for sweep, delay in delays.items():
            self.assertLessEqual(delay, FIRST_TONE_LIMIT, f"the {sweep} sweep is heard {delay * 1000:.0f} ms after "
                                                          f"its click, not within {FIRST_TONE_LIMIT * 1000:.0f} ms")

    def test_no_server_at_start(self):
        recorder = Recorder(self)  # the desktop's server, which the program must not find
        with tempfile.TemporaryDirectory() as folder:
            clicked = time.monotonic()
            app = self.start_without_sound(folder)
            steps = pace(app, 1.5)
            print(f"\nwithout a sound server: {steps:.1f} steps a second; said: {app.errors().strip()!r}", flush=True)
            self.check_pace(steps, "without a sound server")
            self.assertLessEqual(recorder.peak(clicked) or 0, d.AUDIBLE,
                                 "nothing reaches the desktop's sound server")
            self.check_still_works(app)
            said = lines(app.errors())
            self.assertEqual(len(said), 1, f"exactly one line on stderr, not {said}")
            self.assertIn("no sound device", said[0], "the line says that there is no sound device")

    def test_no_server_and_no_standard_output_or_error(self):
        """Started with descriptors 1 and 2 closed, as some launchers do, the program's line
        about the missing sound device must not land in whatever took their numbers (the X
        connection, which then froze the window)."""
        with tempfile.TemporaryDirectory() as folder:
            app = self.start_without_sound(folder, closed=(1, 2))
            for fd in (1, 2):
                self.assertEqual(os.readlink(f"/proc/{app.pid}/fd/{fd}"), "/dev/null",
                                 f"descriptor {fd} is opened on /dev/null")
            self.check_pace(pace(app, 1.5), "with descriptors 1 and 2 closed at start")
            self.check_still_works(app)

    def test_stderr_blocked_or_gone(self):
        """Standard error that blocks (a paused terminal, a pipe nobody reads) or whose reader
        went away: the line about the missing sound device is lost, and nothing else; the
        sweep keeps its pace, and the program ends at once by its window or a signal."""
        def close(app):
            app.screen.delete(app.window)

        def terminate(app):
            app.process.send_signal(signal.SIGTERM)

        # how stderr is, how the program is ended, its exit code
        cases = {
            "blocked, window closed": (True, close, 0),
            "blocked, SIGTERM": (True, terminate, -signal.SIGTERM),
            "reader gone, window closed": (False, close, 0),
        }
        for name, (blocked, end, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                read, write = full_pipe() if blocked else os.pipe()
                if not blocked:
                    os.close(read)
                try:
                    app = Started(self, without_server(folder), err=write)
                finally:
                    os.close(write)
                    if blocked:
                        self.addCleanup(os.close, read)
                app.click(d.BEEP_IT)
                app.wait_running()
                time.sleep(0.5)  # the line is due, and cannot be written
                self.check_pace(pace(app, 1.5), f"with stderr {name.split(',')[0]}")
                limit = d.end_limit(d.plain_close(self))
                code, took = time_exit(app.process, lambda: end(app))
                print(f"\nstderr {name}: ended in {took:.2f} s with {code}", flush=True)
                self.assertEqual(code, expected, f"stderr {name}: the exit code")
                self.assertLessEqual(took, limit, f"stderr {name}: the program ends within {limit:.2f} s; "
                                                  f"took {took:.2f} s")

    def test_limits(self):
        """Short of descriptors from the start, the sound path says so in one line, and the
        sweep goes on silently at its pace. Short of memory once the window shows, it has
        what it needs already: the connection is made as the window shows, and the sweep
        plays without a word."""
        # The address space is limited once the window shows, to what the program holds then
        # and room for the sweep's threads, but not for another 64 MiB of the sound library's
        # shared memory: a fixed limit set before the start either fails or not, as the
        # threads' memory arenas happen to come.
        room_mib = 40
        cases = {
            f"address space: its own and {room_mib} MiB": None,
            "ulimit -n 12": {resource.RLIMIT_NOFILE: 12},
        }
        # AddressSanitizer reserves terabytes of address space and opens descriptors of its
        # own: under these limits it fails before the program starts.
        if "ASAN_OPTIONS" in os.environ:
            self.skipTest("AddressSanitizer cannot run under these limits")
        for name, limits in cases.items():
            with self.subTest(name):
                app = Started(self, {}, limits=limits)
                if limits is None:
                    limit = (address_space_kib(app.pid) + room_mib * 1024) * 1024
                    resource.prlimit(app.pid, resource.RLIMIT_AS, (limit, limit))
                app.click(d.BEEP_IT)
                app.wait_running()
                if limits is None:
                    self.check_pace(pace(app, 1.5), name)
                    self.check_still_works(app)
                    said = [line for line in lines(app.errors()) if line.startswith("chirpomat:")]
                    self.assertEqual(said, [], f"{name}: the prepared connection plays on, without a word")
                    continue
                said = wait_for(app.errors, d.LIMIT, f"{name}: a line on stderr")
                self.check_pace(pace(app, 1.5), name)
                print(f"\n{name}: {said.strip()!r}", flush=True)
                self.check_still_works(app)
                # libpulse, short of the same, has lines of its own
                said = [line for line in lines(app.errors()) if line.startswith("chirpomat:")]
                self.assertEqual(len(said), 1, f"{name}: exactly one line on stderr, not {said}")
                self.assertIn("no sound device", said[0], f"{name}: the line says that there is no sound device")


if __name__ == "__main__":
    unittest.main()
