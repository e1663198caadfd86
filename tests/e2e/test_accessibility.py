"""What a screen reader needs of the window: names for every control, a bar whose value
agrees with the reading during a sweep, a refusal box that announces itself and whose
text can be read, and a main window that is exposed as a window; during a sweep, few
events on the bus, each with the latest reading, and a focus change or a box told as
they come; after a stop, the reset reading told last; and the button whose ring blinks
described as the one to press next."""

import collections
import time
import unittest

import pyatspi
from gi.repository import Atspi, GLib

import desktop as d
from desktop import Chirpomat, wait_for


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def descendants(accessible):
    for child in children(accessible):
        yield child
        yield from descendants(child)


class Events:
    """What the program sends on the accessibility bus, as a screen reader's listener takes
    it in: (arrival time, type, source's name, detail1, data) for each event. A reading
    told in a text insertion comes with the text box's text read at its arrival."""

    KINDS = ("object:", "window:", "focus:")

    def __init__(self, test, app):
        self.app = app
        self.seen = []
        self.read_at_arrival = {}  # index in seen of a text insertion: the text then
        pyatspi.Registry.registerEventListener(self._take, *self.KINDS)
        test.addCleanup(pyatspi.Registry.deregisterEventListener, self._take, *self.KINDS)

    def _take(self, event):
        try:
            if event.source.get_process_id() != self.app.pid:
                return
            name = event.source.name
        except GLib.Error:
            return  # gone meanwhile: a box that closed
        self.seen.append((time.monotonic(), event.type, name, event.detail1, event.any_data))
        if event.type == "object:text-changed:insert":
            self.read_at_arrival[len(self.seen) - 1] = Atspi.Text.get_text(event.source, 0, -1)

    def since(self, start):
        return [e for e in self.seen if e[0] >= start]

    def told_readings(self, start=0):
        """The texts told in insertions into the text box since start."""
        return [e[4] for e in self.since(start) if e[1] == "object:text-changed:insert" and e[2] == "Reading"]

    def watch(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            d.pump()
            time.sleep(0.005)


def reading_of(text):
    match = d.READING.match(text)
    return int(match.group(1)) if match else None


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

    def start_sweep_and_listen(self):
        app = self.app
        app.click(d.BEEP_IT)
        app.wait_running()
        events = Events(self, app)
        # The program learns of a new listener through the registry, a moment later.
        wait_for(events.told_readings, d.LIMIT * 2, "a reading of the sweep is told on the bus")
        return events

    def test_a_sweep_is_told_at_a_pace_to_listen_to(self):
        events = self.start_sweep_and_listen()
        start = time.monotonic()
        span = 3 * d.ANNOUNCE_INTERVAL + 0.5
        events.watch(span)
        seen = events.since(start)
        kinds = collections.Counter((e[1], e[2]) for e in seen)
        print(f"\nduring a sweep: {len(seen) / span:.2f} events a second on the bus, {dict(kinds)}", flush=True)
        # The screen changes fifty times a second meanwhile, and each change was told
        # as three events before: 150 a second.
        self.assertLessEqual(len(seen) / span, 3.0, f"events a second on the bus during a sweep: {len(seen)} in "
                                                    f"{span:.1f} s, {dict(kinds)}")
        told = [(i, e) for i, e in enumerate(events.seen) if e[0] >= start and
                e[1] == "object:text-changed:insert" and e[2] == "Reading"]
        self.assertGreaterEqual(len(told), 2, f"the reading is told again and again during the sweep: {dict(kinds)}")
        values = [reading_of(e[4]) for _, e in told]
        self.assertTrue(all(values), f"what is told reads like a running sweep: {[e[4] for _, e in told]}")
        self.assertEqual(values, sorted(values), "the readings told go up")
        # What was told is the latest reading: nearer to the one the text box shows as it
        # arrives than to the reading told before it (told every step, the two would meet).
        for (_, before), (i, now) in zip(told, told[1:]):
            at_arrival = reading_of(events.read_at_arrival[i])
            told_then, told_before = reading_of(now[4]), reading_of(before[4])
            self.assertLess(at_arrival - told_then, told_then - told_before,
                            f"told {now[4]!r} after {before[4]!r}, while the box read {events.read_at_arrival[i]!r}")
        # A screen reader keeps its own copy of the text: each deletion takes away what the
        # insertion before it told.
        changes = [e for e in events.seen if e[1].startswith("object:text-changed:") and e[2] == "Reading"]
        for before, after in zip(changes, changes[1:]):
            if before[1].endswith(":insert") and after[1].endswith(":delete"):
                self.assertEqual(after[4], before[4], "a deletion removes the text told last")

    def test_a_focus_change_and_a_box_are_told_during_a_sweep(self):
        app = self.app
        events = self.start_sweep_and_listen()
        app.wait_focused()
        wait_for(lambda: app.focused() == "Beep It", d.LIMIT, "clicking 'Beep It' left the focus on it")
        pressed = time.monotonic()
        d.xdotool("key", "Tab")

        def focused_on_the_text_box():
            return [e for e in events.since(pressed) if e[1] == "object:state-changed:focused" and e[3] == 1
                    and e[2] == "Reading"]
        got = wait_for(focused_on_the_text_box, d.LIMIT, "the focus on the text box is told on the bus")
        told_after = got[0][0] - pressed
        clicked = time.monotonic()
        app.press(d.BEEP_IT)
        box = wait_for(lambda: [e for e in events.since(clicked) if e[2] == d.MESSAGE_ON], d.LIMIT,
                       f"the box's text is told on the bus (the focus after {told_after:.3f} s)")
        print(f"\nduring a sweep: the focus told {told_after:.3f} s after the Tab key, "
              f"the box {box[0][0] - clicked:.3f} s after the click", flush=True)

    def test_after_a_stop_the_reset_reading_is_told_last(self):
        app = self.app
        events = self.start_sweep_and_listen()
        app.click(d.DEAD_IT)
        wait_for(lambda: app.text() == d.RESET_TEXT, d.LIMIT, "the stop resets the reading")
        wait_for(lambda: events.told_readings()[-1] == d.RESET_TEXT, d.LIMIT,
                 "the reset reading is told on the bus")
        reset_told = time.monotonic()
        # Whatever the sweep still had to tell when it stopped would come by now.
        events.watch(d.ANNOUNCE_INTERVAL + 1.0)
        self.assertEqual(events.told_readings(reset_told), [], "nothing is told after the reset reading")
        self.assertEqual((app.text(), app.value()), (d.RESET_TEXT, 0), "what a screen reader reads after the reset")

    def test_the_button_whose_ring_blinks_is_described_as_the_one_to_press_next(self):
        app = self.app

        def described():
            return {name: app.control(pyatspi.ROLE_PUSH_BUTTON, name).description for name in ("Beep It", "Dead It")}
        idle = {"Beep It": d.NEXT_TO_PRESS, "Dead It": ""}
        running = {"Beep It": "", "Dead It": d.NEXT_TO_PRESS}
        wait_for(lambda: described() == idle, d.LIMIT, f"while idle only 'Beep It' is described as next to press "
                                                       f"(seen: {described()})")
        events = Events(self, app)
        # The description stays while the ring blinks off and on (300 ms each).
        events.watch(1.0)
        self.assertEqual(described(), idle, "while idle, through the blinks")
        app.click(d.BEEP_IT)
        wait_for(lambda: described() == running, d.LIMIT, "during a sweep only 'Dead It' is described as next to press")
        events.watch(1.0)  # the events came before the answer; and more blinks
        changes = [e for e in events.seen if e[1] == "object:property-change:accessible-description"]
        self.assertEqual(sorted(e[2] for e in changes), ["Beep It", "Dead It"],
                         "told once for each button as the ring moves, not at each blink")
        app.click(d.DEAD_IT)
        wait_for(lambda: described() == idle, d.LIMIT, "after the stop 'Beep It' is described as next to press again")


if __name__ == "__main__":
    unittest.main()
