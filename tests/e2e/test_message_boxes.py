"""The two refusals: "Dead It" while idle and "Beep It" while a sweep runs each bring up
a message box, centred on the screen; dismissing it changes nothing else."""

import unittest

import pyatspi
from gi.repository import Atspi

import desktop as d
from desktop import Chirpomat, wait_for

def click(rect):
    return lambda app: app.click(rect)


def keys(*steps):
    """Presses each key once the focus is where the step says it must be first."""
    def press(app):
        app.wait_focused()
        for focus, key in steps:
            wait_for(lambda: app.focused() == focus, d.LIMIT, f"before {key} the focus is on {focus!r}")
            d.xdotool("key", key)
    return press


CASES = [  # name, with a sweep running, how the button is pressed, message, key that dismisses
    ("dead_it_clicked_while_idle", False, click(d.DEAD_IT), d.MESSAGE_OFF, "Return"),
    ("enter_at_start_presses_dead_it", False, keys(("Dead It", "Return")), d.MESSAGE_OFF, "Escape"),
    ("enter_in_the_text_box_presses_dead_it", False,
     keys(("Dead It", "Tab"), ("Beep It", "Tab"), ("text box", "Return")), d.MESSAGE_OFF, "Return"),
    ("beep_it_clicked_while_running", True, click(d.BEEP_IT), d.MESSAGE_ON, "Escape"),
    # Clicking "Beep It" to start the sweep leaves the focus on it.
    ("space_on_beep_it_while_running", True, keys(("Beep It", "space")), d.MESSAGE_ON, "Return"),
]


def descendants(accessible):
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        yield child
        yield from descendants(child)


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


class MessageBoxes(unittest.TestCase):
    def check_refusal(self, running, press, message, dismiss):
        app = Chirpomat(self)
        screen = app.screen
        if running:
            app.click(d.BEEP_IT)
            app.wait_running()
        display = (app.text(), app.value())

        press(app)
        window = wait_for(app.boxes, d.LIMIT, f"a message box window titled {d.BOX_TITLE!r} appears")
        self.assertEqual(len(window), 1, "one message box")
        window = window[0]
        left, top, width, height = screen.rect_on_screen(window)
        centre, middle = (left + width / 2, top + height / 2), (screen.size[0] / 2, screen.size[1] / 2)
        self.assertLessEqual(max(abs(centre[0] - middle[0]), abs(centre[1] - middle[1])), 3,
                             f"the box is centred on the screen: its centre is {centre}, the screen's {middle}")

        box = wait_for(app.accessible_box, d.LIMIT, "the message box is seen over AT-SPI as an alert or dialog")
        self.assertEqual(box.name, d.BOX_TITLE, "the box's title over AT-SPI")
        shown = [(child.getRole(), child.name) for child in descendants(box) if showing(child)]
        texts = [name for role, name in shown if role == pyatspi.ROLE_LABEL]
        self.assertEqual(texts, [message], "the box shows its message, and no icon or other text")
        self.assertEqual([name for role, name in shown if role == pyatspi.ROLE_PUSH_BUTTON], ["OK"],
                         "the box's one button")

        if running:
            app.wait_running(beyond=app.reading())  # the sweep goes on while the box is open
        else:
            self.assertEqual((app.text(), app.value()), display, "the display is untouched while the box is open")

        # Enter and Escape reach the box only if it has the keyboard focus.
        try:
            wait_for(lambda: screen.focus().id == window.id, d.LIMIT, "the box takes the keyboard focus")
            focused = True
        except AssertionError:
            focused = False
        if not focused:
            self.fail(f"the open message box (X window {window.id:#x}) must take the keyboard focus, so that "
                      f"{dismiss} reaches it, but the focus is on {screen.focus()} (the main window is "
                      f"{app.window.id:#x})")
        d.xdotool("key", dismiss)
        wait_for(lambda: not app.boxes() and not app.accessible_box(), d.LIMIT, f"{dismiss} closes the box")

        if running:
            app.wait_running(beyond=app.reading())
        else:
            self.assertEqual((app.text(), app.value()), display, "the display is untouched after the box")
            # Nothing was started: the lime ring still blinks around "Beep It", soon.
            wait_for(lambda: app.grab().pixel(*d.BEEP_RING_PIXEL) == d.LIME, d.LIMIT, "the idle ring shows")
            self.assertEqual((app.text(), app.value()), display, "no sweep started")


def press_over_atspi(name):
    """Presses the button called name as a screen reader does: its AT-SPI action "Press"."""
    def press(app):
        button = app.control(pyatspi.ROLE_PUSH_BUTTON, name)
        Atspi.Action.do_action(button, d.action(button, "Press"))
    return press


def a_blink_later(app):
    """Waits until the idle ring around "Beep It" has gone off and come on again: the
    window's timer has fired since, after a press taken meanwhile would have started a sweep,
    which turns the ring red and around "Dead It"."""
    went_off = False

    def blinked():
        nonlocal went_off
        frame = app.grab()
        if frame.pixel(*d.DEAD_RING_PIXEL) == d.RED:
            raise AssertionError("a sweep started: the red ring blinks around 'Dead It'")
        lit = frame.pixel(*d.BEEP_RING_PIXEL) == d.LIME
        went_off = went_off or not lit
        return went_off and lit
    wait_for(blinked, d.LIMIT, "the idle ring around 'Beep It' blinks off and on again")


# While a box is open, a press of either button of the window is refused, however it comes.
PRESSES_WHILE_OPEN = [  # name, how the button is pressed
    ("beep_it_clicked", click(d.BEEP_IT)),
    ("dead_it_clicked", click(d.DEAD_IT)),
    ("beep_it_pressed_over_atspi", press_over_atspi("Beep It")),
    ("dead_it_pressed_over_atspi", press_over_atspi("Dead It")),
]


class PressesWhileOpen(unittest.TestCase):
    def test_the_window_refuses_them(self):
        app = Chirpomat(self)
        app.click(d.DEAD_IT)
        box = wait_for(app.boxes, d.LIMIT, "'Dead It' while idle brings up a message box")
        display = (app.text(), app.value())
        for name, press in PRESSES_WHILE_OPEN:
            with self.subTest(name):
                press(app)
                a_blink_later(app)
                self.assertEqual(app.boxes(), box, "the one box stays, and no other comes")
                self.assertEqual((app.text(), app.value()), display, "no sweep starts and the display stays")
        d.xdotool("key", "Return")
        wait_for(lambda: not app.boxes(), d.LIMIT, "Enter closes the box, the only one")
        press_over_atspi("Beep It")(app)
        app.wait_running()  # once the box is gone, a press is taken again


for name, running, press, message, dismiss in CASES:
    def test(self, running=running, press=press, message=message, dismiss=dismiss):
        self.check_refusal(running, press, message, dismiss)
    test.__name__ = f"test_{name}"
    setattr(MessageBoxes, test.__name__, test)
del test


if __name__ == "__main__":
    unittest.main()
