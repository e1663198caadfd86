"""The window right after start, as a person and a screen reader see it."""

import unittest

import pyatspi
from gi.repository import Atspi

import desktop as d
from desktop import Chirpomat, wait_for


class StartState(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.app = Chirpomat(self)
        self.screen = self.app.screen

    def test_window_at_top_left_with_fixed_size_and_caption(self):
        window = self.app.window
        frame = self.screen.frame(window)
        self.assertEqual(self.screen.rect_on_screen(frame)[:2], (0, 0), "the window's frame stands at the screen's top-left")
        self.assertEqual(self.screen.rect_on_screen(window)[2:], d.CLIENT_SIZE, "client size")
        hints = window.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height), d.CLIENT_SIZE, "WM_NORMAL_HINTS minimum size")
        self.assertEqual((hints.max_width, hints.max_height), d.CLIENT_SIZE, "WM_NORMAL_HINTS maximum size")
        self.assertEqual(self.screen.text_property(window, "WM_NAME"), d.CAPTION)
        self.assertEqual(self.screen.text_property(window, "_NET_WM_NAME"), d.CAPTION)

    def test_start_values(self):
        self.assertEqual(self.app.text(), d.START_TEXT, "the text box's start text")
        bar = self.app.control(pyatspi.ROLE_PROGRESS_BAR)
        self.assertEqual((Atspi.Value.get_minimum_value(bar), Atspi.Value.get_current_value(bar),
                          Atspi.Value.get_maximum_value(bar)), (0, 10, 10000), "the bar's range and value")

    def test_looks_gray_with_an_empty_bar(self):
        # A window is mapped before its first paint, and shows black until then.
        wait_for(lambda: self.app.grab().pixel(2, 2) != (0, 0, 0), d.LIMIT, "the window is painted")
        image = self.app.grab()
        cases = [  # pixels between the controls, outside the rings
            ("top-left corner", (2, 2)),
            ("between the ring of 'Beep It' and the text box", (138, 45)),
            ("between the text box and the ring of 'Dead It'", (270, 45)),
            ("below the text box", (200, 60)),
            ("bottom edge", (200, 64)),
        ]
        for what, (x, y) in cases:
            with self.subTest(what):
                if image.pixel(x, y) != d.GRAY:
                    self.fail(f"colour at ({x}, {y}) is {image.pixel(x, y)}, not gray; {d.shown(image, 'start')}")
        left, top, width, height = d.BAR
        if image.count(d.NAVY, (left, top, left + width, top + height)):
            self.fail(f"the bar's value 10 of 10000 fills less than a pixel, but navy shows; {d.shown(image, 'start')}")

    def test_controls_as_a_screen_reader_reads_them(self):
        expected = [  # role, name (None: any), place within the client area
            (pyatspi.ROLE_PUSH_BUTTON, "Dead It", d.DEAD_IT),
            (pyatspi.ROLE_PUSH_BUTTON, "Beep It", d.BEEP_IT),
            (pyatspi.ROLE_TEXT, None, d.TEXT_BOX),
            (pyatspi.ROLE_PROGRESS_BAR, None, d.BAR),
        ]
        names = {role: name for role, name, _ in expected}
        x, y = self.screen.origin(self.app.window)
        seen = []
        for i in range(self.app.form.childCount):
            child = self.app.form.getChildAtIndex(i)
            role = child.getRole()
            extents = Atspi.Component.get_extents(child, Atspi.CoordType.SCREEN)
            name = child.name if names.get(role) is not None else None
            seen.append((role, name, (extents.x - x, extents.y - y, extents.width, extents.height)))
        self.assertCountEqual(seen, expected, "the window's controls over AT-SPI: role, name, place")
        self.assertEqual(self.app.form.name, d.CAPTION, "the window's name over AT-SPI")

    def test_keyboard_focus_and_tab_order(self):
        wait_for(lambda: self.app.focused() == "Dead It", d.LIMIT, "the first focus is on 'Dead It'")
        self.app.wait_focused()
        steps = [  # key, where the focus goes
            ("Tab", "Beep It"),
            ("Tab", "text box"),
            ("Tab", "Dead It"),
            ("shift+Tab", "text box"),
            ("shift+Tab", "Beep It"),
        ]
        for key, focus in steps:
            d.xdotool("key", key)
            wait_for(lambda: self.app.focused() == focus, d.LIMIT, f"after {key} the focus is on {focus!r}")
        # Escape does nothing; the Tab after it shows when it has been handled.
        d.xdotool("key", "Escape", "Tab")
        wait_for(lambda: self.app.focused() == "text box", d.LIMIT, "after Escape and Tab the focus is on the text box")
        self.assertEqual(self.app.boxes(), [], "Escape opens nothing")
        self.assertEqual(self.app.text(), d.START_TEXT, "Escape changes nothing")
        self.assertIsNone(self.app.process.poll(), "Escape does not close the window")


if __name__ == "__main__":
    unittest.main()
