"""Closing the window at random moments, many times over: during a tone, inside the half
second that "Dead It" blocks the program, with a refusal box open, right after "Dead It"
and "Beep It", and at start-up. Every run must end with code 0 soon after the close
request, say nothing on standard error and leave no process behind.

CHIRPOMAT_CLOSES sets the number of runs (50); CHIRPOMAT_CLOSES_SEED replays the runs of
a seed that an earlier run printed."""

import os
import random
import time
import unittest
import uuid

import desktop as d
from desktop import Chirpomat, time_exit, wait_for

RUNS = int(os.environ.get("CHIRPOMAT_CLOSES", "50"))
# The program must be gone within 1 s of the close request. A request that arrives while
# "Dead It" blocks the program waits for the rest of those 500 ms first.
EXIT_LIMIT = 1.0
EXIT_LIMIT_IN_STOP_WAIT = 1.5
# Set for each run; whatever the program starts inherits it, so what is left can be found.
RUN_MARK = "CHIRPOMAT_E2E_CLOSE_RUN"


def until(moment):
    """Waits until moment: a randomly chosen one, which is the point of the wait."""
    time.sleep(max(0.0, moment - time.monotonic()))


def during_a_tone(app, rng):
    app.press(d.BEEP_IT)
    clicked = time.monotonic()
    delay = rng.uniform(0, 3)
    until(clicked + delay)
    # Past the sound's lead-in a sweep shows; otherwise the close would find it idle.
    if delay >= 1 and app.reading() is None:
        raise AssertionError(f"{delay:.2f} s after the click on 'Beep It' no sweep shows: {app.text()!r}")
    return f"{delay:.2f} s after 'Beep It'"


def in_a_sweep(presses, longest, after, shown=None):
    """A lead-up: a sweep runs for a random moment, presses are made, and the close comes a
    random delay of up to longest s after them, or after what shown(app) waits for."""
    def lead_up(app, rng):
        app.press(d.BEEP_IT)
        app.wait_running()
        until(time.monotonic() + rng.uniform(0, 1.5))
        for button in presses:
            app.press(button)  # a press during the stop's wait is handled once it is over
        if shown:
            wait_for(lambda: shown[0](app), d.LIMIT, shown[1])
        start = time.monotonic()
        delay = rng.uniform(0, longest)
        until(start + delay)
        return f"{delay:.2f} s after {after}"
    return lead_up


def at_start_up(app, rng):
    delay = rng.uniform(0, 0.3)
    until(time.monotonic() + delay)
    return f"{delay:.2f} s after the window showed, before any click"


REFUSAL_BOX = (Chirpomat.boxes, "'Beep It' while a sweep runs brings up a refusal box")
KINDS = [  # name, what leads up to the close, how soon the program must be gone
    ("tone", during_a_tone, EXIT_LIMIT),
    ("stop_wait", in_a_sweep([d.DEAD_IT], 0.4, "'Dead It'"), EXIT_LIMIT_IN_STOP_WAIT),
    ("refusal_box", in_a_sweep([d.BEEP_IT], 0.5, "the refusal box showed", REFUSAL_BOX), EXIT_LIMIT),
    ("dead_then_beep", in_a_sweep([d.DEAD_IT, d.BEEP_IT], 0.6, "'Dead It' and 'Beep It'"),
     EXIT_LIMIT_IN_STOP_WAIT),
    ("start_up", at_start_up, EXIT_LIMIT),
]


def left_behind(mark):
    """The processes that still carry mark in their environment: the program's own, or
    anything it started."""
    needle = f"{RUN_MARK}={mark}\0".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read():
                    with open(f"/proc/{pid}/comm") as name:
                        found.append(f"{pid} ({name.read().strip()})")
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return found


class CloseMany(unittest.TestCase):
    def close_once(self, lead_up, limit, rng):
        """One run: started, led up to a moment, closed with WM_DELETE_WINDOW. Returns the
        moment, the seconds from the close request to the end, and what went wrong."""
        mark = uuid.uuid4().hex
        app = Chirpomat(self, {RUN_MARK: mark})
        try:
            moment = lead_up(app, rng)
        except AssertionError as error:
            return "before the close", None, [str(error)]
        code, took = time_exit(app.process, lambda: app.screen.delete(app.window))
        problems = []
        if code is None:
            problems.append(f"still runs {took:.1f} s after the close request")
        elif code != 0:
            problems.append(f"ended with code {code} (a negative one is a signal)")
        elif took > limit:
            problems.append(f"ended {took:.2f} s after the close request, not within {limit} s")
        left = left_behind(mark) if code is not None else []
        if left:
            problems.append(f"left processes behind: {', '.join(left)}")
        if app.errors():
            problems.append(f"said on stderr: {app.errors()!r}")
        return moment, took, problems

    def test_close_at_random_moments(self):
        seed = int(os.environ.get("CHIRPOMAT_CLOSES_SEED") or random.SystemRandom().randrange(2 ** 32))
        print(f"\nseed {seed} (CHIRPOMAT_CLOSES_SEED={seed} replays these runs)", flush=True)
        rng = random.Random(seed)
        runs = [KINDS[i % len(KINDS)] for i in range(RUNS)]
        rng.shuffle(runs)
        counts = {name: 0 for name, _, _ in KINDS}
        slowest = {name: 0.0 for name, _, _ in KINDS}
        failures = []
        for number, (name, lead_up, limit) in enumerate(runs, 1):
            moment, took, problems = self.close_once(lead_up, limit, rng)
            self.doCleanups()  # this run's program, X connection and files, before the next
            counts[name] += 1
            if took is not None:
                slowest[name] = max(slowest[name], took)
            if problems:
                failures.append(f"run {number} ({name}, closed {moment}): {'; '.join(problems)}")
        print("runs: " + ", ".join(f"{name} {counts[name]}" for name in counts)
              + "; slowest exit: " + ", ".join(f"{name} {slowest[name]:.3f} s" for name in counts if counts[name]),
              flush=True)
        if failures:
            self.fail(f"{len(failures)} of {len(runs)} runs went wrong (seed {seed}):\n" + "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
