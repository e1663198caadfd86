"""What a screen reader needs of the window: names for every control, a bar whose value
agrees with the reading during a sweep, a refusal box that announces itself and whose
text can be read, and a main window that is exposed as a window."""

import time
import unittest

import pyatspi
from gi.repository import Atspi

import desktop as d
from desktop import Chirpomat, wait_for


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def descendants(accessible):
    for child in children(accessible):
        yield child
        yield from descendants(child)


class Accessibility(unittest.TestCase):
    def setUp(self):
        self.app = Chirpomat(self)

    def test_every_control_has_a_name(self):
        seen = [(child.getRole(), child.name) for child in children(self.app.form)]
        self.assertCountEqual(seen, [
            (pyatspi.ROLE_PUSH_BUTTON, "Beep It"),  # the buttons by their captions
            (pyatspi.ROLE_PUSH_BUTTON, "Dead It"),
            (pyatspi.ROLE_TEXT, "Reading"),  # the names that the program gives
            (pyatspi.ROLE_PROGRESS_BAR, "Sweep progress"),
        ], "the window's controls over AT-SPI: role and name")

    def test_main_window_is_exposed_as_a_window(self):
        # AT-SPI calls a top-level window with a title a frame (or a dialog, or a window);
        # "filler" is an object that only fills up space, and what looks for the
        # application's windows by their role does not find it.
        roles = (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_WINDOW)
        role = self.app.form.getRole()
        if role not in roles:
            self.fail(f"the main window {self.app.form.name!r} is exposed over AT-SPI with the role "
                      f"{self.app.form.getRoleName()!r}, not as a frame, dialog or window")

    def test_bar_value_agrees_with_the_reading(self):
        app = self.app
        text_box, bar = app.control(pyatspi.ROLE_TEXT), app.control(pyatspi.ROLE_PROGRESS_BAR)
        app.click(d.BEEP_IT)
        first = app.wait_running()
        disagreements, samples = [], []
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            # The UI thread answers each read between two display changes, and a change sets
            # the text and the bar together: a value read between two texts lies between them,
            # however many steps came meanwhile (a worker that fell behind catches up).
            before = Atspi.Text.get_text(text_box, 0, -1)
            value = Atspi.Value.get_current_value(bar)
            after = Atspi.Text.get_text(text_box, 0, -1)
            readings = [d.READING.match(text) for text in (before, after)]
            if not all(readings):
                self.fail(f"during the sweep the text box reads {before!r}, then {after!r}")
            first_read, second_read = (int(match.group(1)) for match in readings)
            samples.append(second_read)
            if not first_read <= value <= second_read:
                disagreements.append(f"value {value:g} read between the texts {before!r} and {after!r}")
            time.sleep(0.01)
        self.assertFalse(disagreements, f"the bar's value and the reading disagree in {len(disagreements)} of "
                                        f"{len(samples)} reads, e.g. {disagreements[:3]}")
        self.assertGreater(samples[-1], max(samples[0], first), "the sweep went on while it was read")

    def test_refusal_box_is_an_alert_with_readable_text(self):
        app = self.app
        app.click(d.DEAD_IT)
        box = wait_for(app.accessible_box, d.LIMIT, "the refusal box is seen over AT-SPI as an alert or dialog")
        # Qt exposes its message box as an alert, not merely a dialog: screen readers read
        # an alert out as soon as it appears.
        self.assertEqual(box.getRole(), pyatspi.ROLE_ALERT, "the refusal box's role over AT-SPI")
        showing = [child for child in descendants(box) if child.getState().contains(pyatspi.STATE_SHOWING)]
        labels = [child for child in showing if child.getRole() == pyatspi.ROLE_LABEL]
        # A label's text is its name (Qt's labels have no Text interface).
        self.assertEqual([label.name for label in labels], [d.MESSAGE_OFF], "the box's text, as read out")
        focused = [child.name for child in showing if child.getRole() == pyatspi.ROLE_PUSH_BUTTON
                   and child.getState().contains(pyatspi.STATE_FOCUSED)]
        self.assertEqual(focused, ["OK"], "the box's OK button has the focus, so that it is read after the text")


if __name__ == "__main__":
    unittest.main()
