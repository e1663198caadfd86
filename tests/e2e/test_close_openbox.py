"""Under a window manager (openbox): the window opens at the top-left with a fixed size,
asks for no minimise or maximise and cannot be maximised; Alt+F4 mid-sweep ends the
program at once.

Run under `scripts/with-desktop --wm openbox`; CHIRPOMAT_E2E_WM=openbox makes a missing
window manager a failure rather than a reason to skip."""

import os
import unittest

from Xlib import X, XK

import desktop as d
from desktop import Chirpomat, Recorder, Screen, check_closes_at_once, wait_for


def managed():
    screen = Screen()
    try:
        return screen.window_manager() is not None
    finally:
        screen.close()


class UnderOpenbox(unittest.TestCase):
    def setUp(self):
        if not managed():
            if os.environ.get("CHIRPOMAT_E2E_WM"):
                self.fail("no window manager runs: start the tests with scripts/with-desktop --wm openbox")
            self.skipTest("needs a window manager: run under scripts/with-desktop --wm openbox")

    def managed_window(self, app):
        """Waits until openbox has framed the main window and made it active."""
        screen = app.screen
        wait_for(lambda: screen.frame(app.window).id != app.window.id, d.LIMIT, "openbox frames the main window")
        wait_for(lambda: screen.active_window() == app.window.id, d.LIMIT, "openbox makes the main window active")

    def test_opens_at_top_left_with_fixed_size_and_no_maximise(self):
        app = Chirpomat(self)
        screen = app.screen
        self.managed_window(app)
        frame = screen.rect_on_screen(screen.frame(app.window))
        self.assertEqual(frame[:2], (0, 0), f"the window's frame stands at the screen's top-left: {frame}")
        self.assertEqual(screen.rect_on_screen(app.window)[2:], d.CLIENT_SIZE, "client size")
        hints = app.window.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height, hints.max_width, hints.max_height), d.CLIENT_SIZE * 2,
                         "WM_NORMAL_HINTS: minimum and maximum size are the client size")
        # What the window asks of any window manager (_MOTIF_WM_HINTS: flags, functions,
        # decorations): no minimise or maximise function, no such boxes.
        motif = app.window.get_full_property(screen.atom("_MOTIF_WM_HINTS"), X.AnyPropertyType)
        self.assertIsNotNone(motif, "the window sets _MOTIF_WM_HINTS")
        flags, functions, decorations = list(motif.value)[:3]
        if flags & 1:  # functions given
            self.assertFalse(functions & (1 | 8 | 16), f"_MOTIF_WM_HINTS functions {functions:#x} allow minimise or maximise")
        if flags & 2:  # decorations given
            self.assertFalse(decorations & (1 | 32 | 64), f"_MOTIF_WM_HINTS decorations {decorations:#x} ask for a minimise or maximise box")
        # What openbox grants. It ignores the Motif hints for minimising and lets every
        # normal or dialog window be minimised, so only maximise and resize are the
        # program's to withhold: through the fixed size.
        actions = wait_for(lambda: screen.atoms(app.window, "_NET_WM_ALLOWED_ACTIONS"), d.LIMIT,
                           "openbox sets _NET_WM_ALLOWED_ACTIONS")
        self.assertIn("_NET_WM_ACTION_CLOSE", actions)
        for action in ("MAXIMIZE_HORZ", "MAXIMIZE_VERT", "RESIZE"):
            with self.subTest(action):
                self.assertNotIn(f"_NET_WM_ACTION_{action}", actions, f"allowed actions: {sorted(actions)}")

    def test_alt_f4_mid_sweep(self):
        recorder = Recorder(self)
        app = Chirpomat(self)
        screen = app.screen
        self.managed_window(app)
        app.click(d.BEEP_IT)
        app.wait_focused()

        # Openbox takes Alt+F4 through its grab of the key on the root window, which takes
        # the key from the focused window, and closes its active window. Once it has taken
        # the key, only the program can keep its window from closing.
        def alt_f4():
            wait_for(lambda: screen.active_window() == app.window.id, d.LIMIT, "openbox's active window is the main window")
            app.wait_focused()
            wait_for(lambda: screen.holds_key_grab(XK.XK_F4, X.Mod1Mask), d.LIMIT, "openbox holds its grab of Alt+F4")
            screen.watch_focus(app.window)
            d.xdotool("key", "alt+F4")
            wait_for(lambda: screen.focus_grabbed_from(app.window), d.LIMIT,
                     "openbox takes Alt+F4 from the main window (its grab of the key activates)")

        check_closes_at_once(self, app, recorder, alt_f4)


if __name__ == "__main__":
    unittest.main()
