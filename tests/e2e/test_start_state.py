"""The window right after start, as a person and a screen reader see it, and the icon that
task bars show for it."""

import os
import subprocess
import tempfile
import unittest

import pyatspi
from gi.repository import Atspi
from Xlib import Xatom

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


APP_ID = "example.valdorn.Chirpomat"
THEME_COLOUR = (0xC0, 0x10, 0xB0)


def window_icons(screen, window):
    """_NET_WM_ICON: {(width, height): [(r, g, b, a) for each pixel]}."""
    value = window.get_full_property(screen.atom("_NET_WM_ICON"), Xatom.CARDINAL)
    data, icons = list(value.value) if value else [], {}
    while len(data) >= 2:
        width, height = data[0], data[1]
        pixels = data[2:2 + width * height]
        icons[(width, height)] = [((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF, (p >> 24) & 0xFF) for p in pixels]
        data = data[2 + width * height:]
    return icons


def png_pixels(path):
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True,
                         timeout=d.LIMIT).stdout
    return [tuple(raw[i:i + 4]) for i in range(0, len(raw), 4)]


def data_dir_with_theme_icon(folder):
    """A data directory whose hicolor theme holds the program's icon in one colour."""
    theme = os.path.join(folder, "icons", "hicolor")
    os.makedirs(os.path.join(theme, "48x48", "apps"))
    with open(os.path.join(theme, "index.theme"), "w") as f:
        f.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
                "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n")
    colour = "#%02x%02x%02x" % THEME_COLOUR
    subprocess.run(["convert", "-size", "48x48", f"xc:{colour}", f"PNG32:{theme}/48x48/apps/{APP_ID}.png"],
                   check=True, timeout=d.LIMIT)


class WindowIcon(unittest.TestCase):
    """The window's icon as X11 task bars and title bars take it: from the installed icon
    theme, and where the theme has none, the program's own PNG."""

    def icons_with(self, theme_has_the_icon):
        folder = tempfile.mkdtemp(prefix="chirpomat-e2e-data-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        if theme_has_the_icon:
            data_dir_with_theme_icon(folder)
        app = Chirpomat(self, {"XDG_DATA_DIRS": folder, "XDG_DATA_HOME": os.path.join(folder, "home")})
        return wait_for(lambda: window_icons(app.screen, app.window), d.LIMIT, "the window has _NET_WM_ICON")

    def test_the_installed_theme_gives_the_icon(self):
        icons = self.icons_with(theme_has_the_icon=True)
        self.assertIn((48, 48), icons, f"the sizes in _NET_WM_ICON: {sorted(icons)}")
        self.assertEqual(set(icons[(48, 48)]), {(*THEME_COLOUR, 0xFF)}, "the 48x48 icon is the theme's")

    def test_without_it_in_the_theme_the_programs_own_png(self):
        icons = self.icons_with(theme_has_the_icon=False)
        png = os.path.join(os.path.dirname(d.binary()), "packaging", f"{APP_ID}.png")
        self.assertEqual(list(icons), [(48, 48)], "_NET_WM_ICON holds the 48x48 PNG")
        expected = png_pixels(png)
        self.assertEqual(len(icons[(48, 48)]), len(expected))
        # The toolkit keeps its pixels premultiplied by alpha: a translucent one comes back
        # a unit or two off.
        worst = max(max(abs(a - b) for a, b in zip(got, want)) if want[3] else abs(got[3] - want[3])
                    for got, want in zip(icons[(48, 48)], expected))
        self.assertLessEqual(worst, 3, f"the largest difference from the pixels of {png}, in units of 255")


if __name__ == "__main__":
    unittest.main()
