"""The program under a Wayland compositor (a headless Weston of the test's own), as a
screen reader sees it: its window with the caption and the start text, at its size, and a
sweep started through the accessibility interface. The desktop's X server is not used.

A Wayland compositor does not let a client place its window: the program asks for the
top-left corner (0, 0) as under X, and the compositor puts the window where it likes. So
the position is not checked here; Qt, which cannot learn where the window went, goes on
reporting the one it asked for."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import pyatspi
from gi.repository import Atspi

import desktop as d
from desktop import Program, Recorder, check_ends_cleanly, environment, time_exit, wait_for

SOCKET = "chirpomat-e2e"


class Weston:
    """A headless Weston in a private runtime folder, listening on SOCKET."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="chirpomat-wayland-")
        os.chmod(self.folder, 0o700)
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.log = open(os.path.join(self.folder, "weston.log"), "wb")
        test.addCleanup(self.log.close)
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--socket={SOCKET}", "--width=1024", "--height=768",
             "--idle-time=0", "--no-config"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env=environment({"XDG_RUNTIME_DIR": self.folder, "DISPLAY": None, "WAYLAND_DISPLAY": None}))
        test.addCleanup(self.end)
        try:
            wait_for(self._answers, d.START_LIMIT, "weston answers a round trip on its socket")
        except AssertionError as error:
            raise AssertionError(f"{error}; weston said: {self.said()}") from None

    def said(self):
        with open(self.log.name, errors="replace") as log:
            return log.read()

    def _answers(self):
        """Whether weston answers on its socket: a wl_display.sync, as a client's first
        round trip sends, and its wl_callback.done back. The socket file can be there
        before the compositor serves it."""
        if self.process.poll() is not None:
            raise AssertionError(f"weston ended with {self.process.returncode}")
        path = os.path.join(self.folder, SOCKET)
        if not os.path.exists(path):
            return False
        display, callback, sync, done = 1, 2, 0, 0  # object ids and opcodes
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.settimeout(1.0)
            try:
                client.connect(path)
                client.sendall(struct.pack("=III", display, 12 << 16 | sync, callback))
                received = b""
                while True:
                    data = client.recv(4096)
                    if not data:
                        return False
                    received += data
                    while len(received) >= 8:  # object id, then size and opcode
                        sender, word = struct.unpack("=II", received[:8])
                        if (sender, word & 0xFFFF) == (callback, done):
                            return True
                        if word >> 16 < 8:
                            raise AssertionError(f"weston sent a message of {word >> 16} bytes")
                        received = received[word >> 16:]
            except OSError:  # refused, reset or timed out: not serving yet
                return False

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=d.LIMIT)


class UnderWayland(unittest.TestCase):
    def setUp(self):
        self.weston = Weston(self)
        self.recorder = Recorder(self)
        self.app = Program(self, {"DISPLAY": None, "WAYLAND_DISPLAY": SOCKET, "QT_QPA_PLATFORM": "wayland",
                                  "XDG_RUNTIME_DIR": self.weston.folder})
        self.app.find_accessible()  # found by the caption

    def test_window_start_text_and_a_sweep_pressed_over_atspi(self):
        app = self.app
        self.assertEqual(app.form.name, d.CAPTION, "the window's name over AT-SPI")
        self.assertEqual(app.text(), d.START_TEXT, "the text box's start text")

        # Qt gives the extents of the client area, at the position that it asked for
        # (seen: 0, 0), not at the one that the compositor chose.
        frame = Atspi.Component.get_extents(app.form, Atspi.CoordType.SCREEN)
        print(f"\nthe window over AT-SPI: at {frame.x}, {frame.y}, {frame.width} x {frame.height}", flush=True)
        self.assertEqual((frame.width, frame.height), d.CLIENT_SIZE, "the window's size over AT-SPI")
        controls = [  # what, role, name, place within the window
            ("'Beep It'", pyatspi.ROLE_PUSH_BUTTON, "Beep It", d.BEEP_IT),
            ("'Dead It'", pyatspi.ROLE_PUSH_BUTTON, "Dead It", d.DEAD_IT),
            ("text box", pyatspi.ROLE_TEXT, None, d.TEXT_BOX),
            ("bar", pyatspi.ROLE_PROGRESS_BAR, None, d.BAR),
        ]
        for what, role, name, place in controls:
            with self.subTest(what):
                extents = Atspi.Component.get_extents(app.control(role, name), Atspi.CoordType.WINDOW)
                self.assertEqual((extents.x, extents.y, extents.width, extents.height), place,
                                 "the control's place in the window over AT-SPI")

        beep_it = app.control(pyatspi.ROLE_PUSH_BUTTON, "Beep It")
        pressed = time.monotonic()
        self.assertTrue(Atspi.Action.do_action(beep_it, d.action(beep_it, "Press")), "'Beep It' takes the press")
        first = app.wait_running()
        app.wait_running(beyond=first)
        wait_for(lambda: (self.recorder.peak(pressed) or 0) > d.AUDIBLE, d.LIMIT, "the sweep is heard")

        # Weston offers no way to send the window a close request from outside: its
        # desktop shell never sends one, and the headless backend has no mouse to click a
        # close box with. So the program is ended with SIGTERM, which ends it as closing its
        # window does, and then by that signal.
        code, took = time_exit(app.process, lambda: app.process.send_signal(signal.SIGTERM))
        self.assertEqual(code, -signal.SIGTERM, f"how SIGTERM ends the program; stderr: {app.errors()!r}")
        self.assertLessEqual(took, 1.0, f"SIGTERM ends the program within 1 s; took {took:.2f} s")
        self.assertEqual(app.errors(), "", "nothing on stderr under Wayland")

    def test_compositor_killed_mid_sweep(self):
        app = self.app
        beep_it = app.control(pyatspi.ROLE_PUSH_BUTTON, "Beep It")
        self.assertTrue(Atspi.Action.do_action(beep_it, d.action(beep_it, "Press")), "'Beep It' takes the press")
        app.wait_running(beyond=200)  # 100 Hz and up: plainly audible tones
        said = check_ends_cleanly(self, app, self.recorder, self.weston.process.kill, 1,
                                  f"lost the display {SOCKET}")
        print(f"\nthe compositor killed mid-sweep: {said}", flush=True)


if __name__ == "__main__":
    unittest.main()
