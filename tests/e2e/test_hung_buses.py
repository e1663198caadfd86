"""A desktop session whose D-Bus buses hang keeps neither the window nor the ending signals:
whichever bus does not answer (a daemon that is stopped, a socket whose listener never
speaks), the window shows within a couple of seconds, one line names the bus the program
goes on without, and SIGINT, SIGTERM and SIGHUP end the program at every moment, its start
included. Each case has a session bus and an accessibility bus of its own; a "plain" run
beside it on the same machine at the same moment is what its times are measured against."""

import os
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import desktop as d
from desktop import Program, Screen, time_exit, wait_for

# The window shows within a couple of seconds of a plain start.
SHOWN_BEYOND_PLAIN = 2.5


class SilentSocket:
    """A Unix socket that takes every connection and never says a word."""

    def __init__(self, test, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(64)
        self.taken = []
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def _take(self):
        try:
            while True:
                self.taken.append(self.listener.accept()[0])
        except OSError:
            pass  # closed

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for connection in self.taken:
            connection.close()


class Session:
    """A session bus of the test's own with the accessibility bus launcher on it, and the
    accessibility bus that the launcher starts; any of them can be stopped (SIGSTOP), as a
    daemon that hangs is."""

    def __init__(self, test, folder):
        self.address = f"unix:path={folder}/bus"
        self.bus = self._start(test, ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      f"--address={self.address}"], {})
        wait_for(lambda: os.path.exists(f"{folder}/bus"), d.LIMIT, "the test's session bus listens")
        self.launcher = self._start(test, ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                    {"DBUS_SESSION_BUS_ADDRESS": self.address, "GSETTINGS_BACKEND": "memory"})
        self.accessibility_address = wait_for(self._handed_out, d.LIMIT, "the launcher hands out its bus")
        self.accessibility_bus = wait_for(self._launchers_bus, d.LIMIT, "the launcher's bus runs")

    @staticmethod
    def _start(test, command, changes):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=d.environment(changes))

        def end():
            process.kill()  # stopped or not
            process.wait(timeout=d.LIMIT)
        test.addCleanup(end)
        return process

    def _ask(self, destination, path, method, *arguments):
        run = subprocess.run(["dbus-send", "--session", "--print-reply=literal", f"--dest={destination}", path,
                              method, *arguments], capture_output=True, timeout=d.LIMIT,
                             env=d.environment({"DBUS_SESSION_BUS_ADDRESS": self.address}))
        return run.stdout.decode().strip() if run.returncode == 0 else None

    def _handed_out(self):
        # Asked before the launcher holds its name, the bus would start one of its own for it.
        owner = self._ask("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.a11y.Bus")
        if owner is None or owner.split()[-1] != str(self.launcher.pid):
            return None
        return self._ask("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")

    def _launchers_bus(self):
        with open(f"/proc/{self.launcher.pid}/task/{self.launcher.pid}/children") as children:
            pids = children.read().split()
        return int(pids[0]) if pids else None


def start(test, changes):
    """Starts the program; returns it, its screen, and the seconds until its window shows."""
    screen = Screen()
    test.addCleanup(screen.close)
    started = time.monotonic()
    program = Program(test, changes)

    def shown():
        if program.process.poll() is not None:
            raise AssertionError(f"chirpomat ended with {program.process.returncode}: {program.errors()}")
        return [w for w in screen.windows_of(program.pid) if screen.text_property(w, "WM_NAME") == d.CAPTION]
    wait_for(shown, d.START_LIMIT, "the main window is shown")
    return program, time.monotonic() - started


def end_by(test, program, number):
    """Ends the program by signal number; returns the seconds it took."""
    code, took = time_exit(program.process, lambda: program.process.send_signal(number))
    test.assertEqual(code, -number, f"ended by {signal.Signals(number).name}; stderr: {program.errors()!r}")
    return took


def plain(test, folder):
    """A plain run beside the case: its seconds to the window, and to its end by SIGTERM."""
    session = Session(test, folder)
    program, shown = start(test, {"DBUS_SESSION_BUS_ADDRESS": session.address, "AT_SPI_BUS_ADDRESS": None})
    return shown, end_by(test, program, signal.SIGTERM)


# name, makes the fault (test, folder, session) and returns the environment's changes, the line
CASES = [
    ("a session bus that never speaks",
     lambda test, folder, session: {"DBUS_SESSION_BUS_ADDRESS": silent(test, folder)},
     lambda folder, session: f"the session bus (unix:path={folder}/silent) does not answer: going on without it"),
    ("an accessibility bus that never speaks",
     lambda test, folder, session: {"AT_SPI_BUS_ADDRESS": silent(test, folder)},
     lambda folder, session: f"the accessibility bus (unix:path={folder}/silent) does not answer: "
                             "going on without accessibility"),
    ("the session bus's daemon stopped",
     lambda test, folder, session: os.kill(session.bus.pid, signal.SIGSTOP),
     lambda folder, session: f"the session bus ({session.address}) does not answer: going on without it"),
    ("the accessibility bus launcher stopped",
     lambda test, folder, session: os.kill(session.launcher.pid, signal.SIGSTOP),
     lambda folder, session: "the accessibility bus launcher (org.a11y.Bus) does not answer: "
                             "going on without accessibility"),
    ("the accessibility bus's daemon stopped",
     lambda test, folder, session: os.kill(session.accessibility_bus, signal.SIGSTOP),
     lambda folder, session: f"the accessibility bus ({session.accessibility_address}) does not answer: "
                             "going on without accessibility"),
]


def silent(test, folder):
    SilentSocket(test, f"{folder}/silent")
    return f"unix:path={folder}/silent"


class HungBuses(unittest.TestCase):
    def test_the_window_shows_and_the_line_names_the_bus(self):
        figures = []
        for name, fault, line in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                plain_shown, plain_end = plain(self, f"{folder}")
                os.mkdir(f"{folder}/case")
                session = Session(self, f"{folder}/case")
                changes = {"DBUS_SESSION_BUS_ADDRESS": session.address, "AT_SPI_BUS_ADDRESS": None}
                changes.update(fault(self, f"{folder}/case", session) or {})
                program, shown = start(self, changes)
                self.assertLessEqual(shown, plain_shown + SHOWN_BEYOND_PLAIN,
                                     f"the window shows within {SHOWN_BEYOND_PLAIN} s of a plain start "
                                     f"({plain_shown:.2f} s); took {shown:.2f} s")
                self.assertEqual(program.errors(), f"chirpomat: {line(f'{folder}/case', session)}\n")
                took = end_by(self, program, signal.SIGTERM)
                self.assertLessEqual(took, d.end_limit(plain_end),
                                     f"SIGTERM ends it within {d.end_limit(plain_end):.2f} s; took {took:.2f} s")
                figures.append(f"{name}: window after {shown:.2f} s (plain {plain_shown:.2f} s), "
                               f"SIGTERM ended it in {took:.3f} s (plain {plain_end:.3f} s)")
        print("\n" + "\n".join(figures), flush=True)

    def test_a_signal_ends_it_at_every_moment_of_its_start(self):
        # The session bus never speaks: the program waits for it at its start, then goes on.
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
        moments = [0.0, 0.01, 0.05, 0.2, 0.5, 0.8, 1.0, 1.1, 1.3, 1.6, 2.0, 3.0]
        figures = []
        with tempfile.TemporaryDirectory() as folder:
            _, plain_end = plain(self, folder)
            address = silent(self, folder)
            for i, moment in enumerate(moments):
                number = signals[i % len(signals)]
                with self.subTest(f"{signal.Signals(number).name} {moment} s after the start"):
                    program = Program(self, {"DBUS_SESSION_BUS_ADDRESS": address, "AT_SPI_BUS_ADDRESS": None})
                    time.sleep(moment)
                    took = end_by(self, program, number)
                    self.assertLessEqual(took, d.end_limit(plain_end),
                                         f"it ends within {d.end_limit(plain_end):.2f} s; took {took:.2f} s")
                    figures.append(f"{signal.Signals(number).name} at {moment} s: ended in {took:.3f} s")
        print("\n" + "\n".join(figures), flush=True)


if __name__ == "__main__":
    unittest.main()
