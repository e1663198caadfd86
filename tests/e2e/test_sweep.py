"""A sweep as a person sees it: started with "Beep It", shown in the text box and the bar,
stopped with "Dead It"; and the ring that blinks around the button to press next."""

import time
import unittest

import desktop as d
from desktop import Chirpomat, wait_for


def ring_pixels(ring, button):
    """The pixels of ring (left, top, right, bottom) outside button, within the window."""
    left, top, right, bottom = ring
    bx, by, bw, bh = button
    return [(x, y) for y in range(top, bottom) for x in range(left, min(right, d.CLIENT_SIZE[0]))
            if not (bx <= x < bx + bw and by <= y < by + bh)]


def just_outside(ring):
    """A pixel next to each edge of ring, outside it, within the window."""
    left, top, right, bottom = ring
    x, y = (left + right) // 2, (top + bottom) // 2
    return [xy for xy in ((left - 1, y), (right, y), (x, top - 1), (x, bottom)) if xy[0] < d.CLIENT_SIZE[0]]


RINGS = {  # the ring's pixels, the one probed, pixels just outside it
    "Beep It": (ring_pixels(d.BEEP_RING, d.BEEP_IT), d.BEEP_RING_PIXEL, just_outside(d.BEEP_RING)),
    "Dead It": (ring_pixels(d.DEAD_RING, d.DEAD_IT), d.DEAD_RING_PIXEL, just_outside(d.DEAD_RING)),
}


def fill_width(image):
    """How many pixels of the bar's middle row are navy: in a run from its inner left
    edge, and in all."""
    left, top, width, height = d.BAR
    row = [image.pixel(x, top + height // 2) for x in range(left + 1, left + width - 1)]
    return next((i for i, p in enumerate(row) if p != d.NAVY), len(row)), sum(p == d.NAVY for p in row)


class Sweep(unittest.TestCase):
    def setUp(self):
        self.app = Chirpomat(self)

    def check_blinking(self, button, colour, state):
        """The ring around button blinks in colour, on and off, and the other ring stays
        gray; seen in grabs over at least 1.5 s."""
        other = "Dead It" if button == "Beep It" else "Beep It"
        pixels, probe, outside = RINGS[button]
        other_pixels, other_probe, _ = RINGS[other]
        # From the first tick in this state on.
        wait_for(lambda: (lambda image: image.pixel(*probe) == colour and image.pixel(*other_probe) == d.GRAY)(self.app.grab()),
                 d.LIMIT, f"{state}: the ring around '{button}' shows {colour}")
        seen = set()
        start = time.monotonic()
        while time.monotonic() < start + 1.5 or (len(seen) < 2 and time.monotonic() < start + d.LIMIT):
            image = self.app.grab()
            shade = image.pixel(*probe)
            seen.add(shade)
            if shade not in (colour, d.GRAY):
                self.fail(f"{state}: the ring around '{button}' shows {shade}, neither {colour} nor gray; {d.shown(image, 'ring')}")
            wrong = [xy for xy in pixels if image.pixel(*xy) != shade]
            if wrong:
                self.fail(f"{state}: the ring around '{button}' is {shade} at {probe} but not all over, "
                          f"e.g. {image.pixel(*wrong[0])} at {wrong[0]}; {d.shown(image, 'ring')}")
            wrong = [xy for xy in outside if image.pixel(*xy) == colour]
            if wrong:
                self.fail(f"{state}: the ring around '{button}' reaches past its rectangle, to {wrong[0]}; "
                          f"{d.shown(image, 'ring')}")
            wrong = [xy for xy in other_pixels if image.pixel(*xy) != d.GRAY]
            if wrong:
                self.fail(f"{state}: the ring around '{other}' must stay gray, but is {image.pixel(*wrong[0])} at "
                          f"{wrong[0]}; {d.shown(image, 'ring')}")
            time.sleep(0.04)
        self.assertEqual(seen, {colour, d.GRAY}, f"{state}: the ring around '{button}' blinks on and off")

    def test_idle_ring_blinks_lime_around_beep_it(self):
        self.check_blinking("Beep It", d.LIME, "idle")

    def test_sweep_runs_and_stops(self):
        self.app.click(d.BEEP_IT)
        first = self.app.wait_running()
        second = self.app.wait_running(beyond=first)
        for n in (first, second):
            self.assertEqual(n % 2, 0, f"the text box shows 2f, an even number, not {n}")
        value = wait_for(self.app.value, d.LIMIT, "the bar's value")
        wait_for(lambda: self.app.value() > value, d.LIMIT, f"the bar's value grows beyond {value}")

        self.check_blinking("Dead It", d.RED, "running")

        # The fill of the first steps is test_bar_fill_follows_value's; here it grows.
        wait_for(lambda: self.app.value() > 400, d.LIMIT, "the bar's value passes 400")
        before = self.app.grab()
        value = self.app.value()
        wait_for(lambda: self.app.value() > value + 100, d.LIMIT, "the bar's value grows")
        after = self.app.grab()
        filled = fill_width(before)[1], fill_width(after)[1]
        if not 0 < filled[0] < filled[1]:
            self.fail(f"the bar's navy fill must grow, but it covers {filled[0]} and then {filled[1]} pixels of its "
                      f"middle row; {d.shown(before, 'bar-before')}, {d.shown(after, 'bar-after')}")

        clicked = time.monotonic()
        self.app.click(d.DEAD_IT)
        wait_for(lambda: self.app.text() == d.RESET_TEXT and self.app.value() == 0, d.LIMIT,
                 f"after 'Dead It' the text reads {d.RESET_TEXT!r} and the bar 0")
        reset = time.monotonic()
        self.assertGreaterEqual(reset - clicked, 0.49, "'Dead It' waits 500 ms before it resets the display")
        # And it stays so: the stopped worker changes nothing after the reset.
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            self.assertEqual((self.app.text(), self.app.value()), (d.RESET_TEXT, 0), "after the reset")
            image = self.app.grab()
            if fill_width(image)[1]:
                self.fail(f"after the reset the bar must show no fill; {d.shown(image, 'reset')}")
            time.sleep(0.1)
        self.check_blinking("Beep It", d.LIME, "idle after the stop")

    def test_bar_fill_follows_value(self):
        # The navy fill covers value / 10000 of the bar's inner width (391 pixels) at
        # every step, from the first steps on.
        inner = d.BAR[2] - 2
        self.app.click(d.BEEP_IT)
        self.app.wait_running()
        wrong = []
        while True:
            low = self.app.value()
            image = self.app.grab()
            high = self.app.value()
            if high > 800:
                break
            run, total = fill_width(image)
            # A repaint may lag the value by a few steps; 40 is 20 steps, 0.4 s.
            least, most = inner * max(low - 40, 0) // 10000 - 1, inner * high // 10000 + 1
            if run != total or not least <= total <= most:
                wrong.append((low, high, least, most, run, total, image))
            time.sleep(0.05)
        if wrong:
            low, high, least, most, run, total, image = wrong[0]
            values = sorted({w[0] for w in wrong})
            self.fail(f"the bar's fill does not follow its value in {len(wrong)} grabs, at values {values[0]} to "
                      f"{values[-1]}; e.g. at value {low}..{high}: {least} to {most} navy pixels expected from the "
                      f"left, {total} seen ({run} from the left); {d.shown(image, 'fill')}")


if __name__ == "__main__":
    unittest.main()
