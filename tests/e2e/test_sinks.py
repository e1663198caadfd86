"""The sweep's sound and display against the sink that plays it, on sinks of each kind the
program meets: a PulseAudio null sink, PipeWire's pulse service at its own quantum and at
2048 frames, PulseAudio with a long latency asked of the program (PULSE_LATENCY_MSEC), and
a tunnel to a second PulseAudio server. Each sound server is the test's own, in a folder of
its own (scripts/sound-server). What the sink plays is recorded from its monitor with
record_sink, which places each sample on the monotonic clock by the server's own timing;
the test's clicks (XTEST) and its readings of the display are on the same clock.

For each sink a sweep is started by a click on "Beep It" and stopped by a click on "Dead
It" after a few hundred milliseconds:
- the first tone is heard within 25 ms of the click, plus the latency that the server
  reports to the program's stream or, where more, the sink's own start: how long the
  slowest of three plain clients' streams took from uncork to sound (PipeWire reports no
  latency, and starts a stream at its next cycle);
- each step's reading (over AT-SPI) and each pixel the bar gains appear within 10 ms of the
  end of their tone as the sink plays it, give or take how long the test's reading took;
- the sound has no hole, and the stop fades out: no sample-to-sample step larger than the
  tone's own and a fade's of 4 ms, no cut from full level, no hole before the fade.

RECORD_SINK and TIMED_TONE name the built tools; CHIRPOMAT the program."""

import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

import desktop as d
from desktop import Chirpomat, PlayedRecording, environment, wait_for

SOUND_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sound-server")
SINK = "ci"
RATE = PlayedRecording.RATE
TONE_FRAMES = RATE // 50  # 20 ms
STOP_AFTER = 0.6          # s from the click on "Beep It" to the click on "Dead It"
FIRST_TONE_MS = 25        # after the click, beyond the reported latency
SHOWN_MS = 10             # a step's display from the end of its tone
SHORTEST_FADE = 0.004     # s, of a raised cosine
SILENT = 2                # a sample of this magnitude or less is silence; a null sink's is 0
HOLE = RATE // 1000       # frames of silence inside the sound that make a hole
BAR_INNER = d.BAR[2] - 2  # pixels the bar fills for 10000
PIPEWIRE_INSTALLED = all(shutil.which(tool) for tool in ("pipewire", "pipewire-pulse", "wireplumber", "pw-metadata"))




class Server:
    """A sound server of the test's own, of a kind, with the null sink "ci" as its default;
    ended by test's cleanups."""

    def __init__(self, test, kind):
        self.kind = kind
        self.folder = tempfile.mkdtemp(prefix=f"chirpomat-sinks-{kind}-")
        self.changes = {"XDG_RUNTIME_DIR": self.folder, "PULSE_SERVER": f"unix:{self.folder}/pulse/native",
                        "PIPEWIRE_RUNTIME_DIR": self.folder, "DBUS_SESSION_BUS_ADDRESS": None,
                        "PULSE_LATENCY_MSEC": None, "LC_ALL": "C"}
        test.addCleanup(shutil.rmtree, self.folder, True)
        test.addCleanup(lambda: subprocess.run([SOUND_SERVER, "stop", self.folder], timeout=30))
        run = subprocess.run([SOUND_SERVER, "start", self.folder, SINK, kind], env=environment(self.changes),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            raise AssertionError(f"the test's {kind} server did not start: {run.stderr}")

    def run(self, *command):
        return subprocess.run(command, env=environment(self.changes), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=d.LIMIT, check=True).stdout


def force_quantum(frames):
    def made(test, server):
        server.run("pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(frames))
        return server, SINK
    return made


def as_it_is(test, server):
    return server, SINK


def tunnel(test, server):
    """A tunnel sink on server to the null sink of a second PulseAudio server, which plays."""
    far = Server(test, "pulseaudio")
    server.run("pactl", "load-module", "module-tunnel-sink", f"server={far.changes['PULSE_SERVER']}",
               f"sink={SINK}", "sink_name=tunnel", "latency_msec=200")
    server.run("pactl", "set-default-sink", "tunnel")
    return far, SINK


# name: (server kind, the sink made of it: its server and sink to record, the program's environment)
SINKS = {
    "PulseAudio null sink": ("pulseaudio", as_it_is, {}),
    "PipeWire, its own quantum": ("pipewire", as_it_is, {}),
    "PipeWire, quantum 2048": ("pipewire", force_quantum(2048), {}),
    "PulseAudio, PULSE_LATENCY_MSEC=300": ("pulseaudio", as_it_is, {"PULSE_LATENCY_MSEC": "300"}),
    "PulseAudio tunnel, latency_msec=200": ("pulseaudio", tunnel, {}),
}


class ReportedLatency(threading.Thread):
    """The latency that the server reports to the program's stream, sampled every 0.1 s
    while the sweep plays: the largest of the sink's and the stream's own reports."""

    def __init__(self, server, pid):
        super().__init__(daemon=True)
        self.server, self.pid = server, pid
        self.sink_ms = []
        self.finished = threading.Event()

    def run(self):
        while not self.finished.wait(0.1):
            try:
                listed = self.server.run("pactl", "list", "sink-inputs")
            except subprocess.SubprocessError:
                continue
            for entry in listed.split("Sink Input #")[1:]:
                found = re.search(r"Sink Latency: (\d+) usec", entry)
                if f'application.process.id = "{self.pid}"' in entry and found:
                    self.sink_ms.append(int(found.group(1)) / 1000)

    def largest(self):
        self.finished.set()
        self.join()
        return max(self.sink_ms, default=0.0)


def bar_pixels(app):
    """How many pixels of the bar's middle row are filled."""
    left, top, width, height = d.BAR
    row = app.screen.grab(app.window, (left + 1, top + height // 2, BAR_INNER, 1))
    return row.count(d.NAVY, (0, 0, BAR_INNER, 1))


def first_tone_filling(pixels):
    """The tone after which the bar first fills this many pixels: it shows 2f after tone f."""
    value = -(-pixels * 10000 // BAR_INNER)
    return -(-value // 2)


def holes(frames, start, end):
    """The runs of silence inside frames[start:end] of HOLE frames or more: (first, length)."""
    found, run = [], 0
    for i in range(start, end):
        if abs(frames[i]) <= SILENT:
            run += 1
        else:
            if run >= HOLE:
                found.append((i - run, run))
            run = 0
    return found


def play_and_stop(cleanups, kind, make, program_changes):
    """On a server of kind made into a sink by make: the program started with
    program_changes, a sweep clicked on, its display read until a click on "Dead It", and
    the sink's monitor recorded throughout. cleanups: what the servers, the program and the
    recorder are ended by (a test). Returns what figures() takes."""
    server = Server(cleanups, kind)
    playing, sink = make(cleanups, server)
    recording = PlayedRecording(cleanups, f"{sink}.monitor", playing.changes, server.folder)
    # The sink's own start, as a plain client of the server starts a stream the program's way:
    # the slowest of three, since a server that runs in cycles starts a stream at its next one.
    uncorked = []
    for _ in range(3):
        starter = subprocess.run([os.environ["TIMED_TONE"], "--start"], env=environment({**server.changes,
                                 **program_changes}), capture_output=True, text=True, timeout=30)
        if starter.returncode != 0:
            raise AssertionError(f"timed_tone --start: {starter.stderr.strip()}")
        uncorked.append(float(starter.stdout))
        time.sleep(0.3)
    app = Chirpomat(cleanups, {"PULSE_SERVER": server.changes["PULSE_SERVER"], **program_changes})
    time.sleep(0.5)  # settled
    latency = ReportedLatency(server, app.pid)
    latency.start()
    shown = []  # (what, value, earliest, latest): the step showed between the two moments
    app.press(d.BEEP_IT)
    clicked = time.monotonic()  # the X server has the click
    last_reading, last_bar, polled = 0, 0, clicked
    while True:
        before = time.monotonic()
        reading = app.reading() or 0
        bar = bar_pixels(app)
        after = time.monotonic()
        if reading > last_reading:
            shown.append(("reading", reading, polled, after))
        for pixel in range(last_bar + 1, bar + 1):
            shown.append(("bar pixel", pixel, polled, after))
        last_reading, last_bar = max(reading, last_reading), max(bar, last_bar)
        polled = before
        if after >= clicked + STOP_AFTER:
            break
        time.sleep(0.002)
    app.press(d.DEAD_IT)
    wait_for(lambda: app.text() == d.RESET_TEXT, d.LIMIT, "the display is reset after 'Dead It'")
    reported_ms = latency.largest()
    time.sleep(0.5)  # the fade and what the server still holds
    recording.stop()
    return recording, clicked, shown, reported_ms, uncorked


def figures(recording, clicked, shown, reported_ms, uncorked):
    """What the recording and the display's readings tell, as a dict: see summary()."""
    frames = recording.frames
    own_starts = []
    for at in uncorked:
        start = recording.frame_at(at)
        own = next((i for i in range(max(start, 0), recording.frame_at(clicked)) if abs(frames[i]) > 0), None)
        if own is None:
            raise AssertionError("the plain client's tone is not heard")
        own_starts.append(1000 * (recording.time_of(own) - at))
    begin = recording.frame_at(clicked)
    onset = next((i for i in range(max(begin, 0), len(frames)) if abs(frames[i]) > 0), None)
    if onset is None:
        raise AssertionError("the sweep is not heard")
    end = next(i for i in range(len(frames) - 1, onset, -1) if abs(frames[i]) > SILENT)
    gaps = holes(frames, onset, end)

    # The tones as played: 20 ms each from the onset, each hole moving the rest on.
    def tone_end(tone):
        frame = onset + tone * TONE_FRAMES
        frame += sum(length for start, length in gaps if start < frame)
        return recording.time_of(frame)

    offsets, wrong = {"reading": [], "bar pixel": []}, []
    for what, value, earliest, latest in shown:
        heard = tone_end(value // 2 if what == "reading" else first_tone_filling(value))
        offsets[what].append(1000 * ((earliest + latest) / 2 - heard))
        # Wrong only where the whole span in which it showed is more than 10 ms off.
        if 1000 * (latest - heard) < -SHOWN_MS or 1000 * (earliest - heard) > SHOWN_MS:
            wrong.append(f"{what} {value} at {1000 * (earliest - heard):+.1f} … {1000 * (latest - heard):+.1f} ms")

    amplitude = max(abs(v) for v in frames[onset:end + 1])
    stop_hz = (end - onset - sum(length for _, length in gaps)) // TONE_FRAMES + 1
    slope = 2 * math.pi * stop_hz * amplitude / RATE
    tail = frames[end - RATE // 20:end + 2]
    step = max(abs(b - a) for a, b in zip(tail, tail[1:]))
    return {
        "first_ms": 1000 * (recording.time_of(onset) - clicked), "reported_ms": reported_ms,
        "sink_start_ms": max(own_starts),
        "offsets": offsets["reading"] + offsets["bar pixel"], "reading_offsets": offsets["reading"],
        "bar_offsets": offsets["bar pixel"], "readings": len(offsets["reading"]), "wrong": wrong,
        "read_within_ms": 1000 * max((latest - earliest for _, _, earliest, latest in shown), default=0),
        "stop_hz": stop_hz, "slope": slope, "step": step, "step_ratio": step / slope,
        "allowed": slope + math.pi * amplitude / (2 * SHORTEST_FADE * RATE),
        "holes": gaps, "holes_ms": 1000 * sum(length for _, length in gaps) / RATE,
        "first_hole_ms": 1000 * (recording.time_of(gaps[0][0]) - clicked) if gaps else None,
        "late_holes": [g for g in gaps if g[0] >= end - RATE // 10],
    }


def spread(values):
    return f"{min(values):+.1f} / {statistics.median(values):+.1f} / {max(values):+.1f}" if values else "—"


def summary(seen):
    return (f"first tone {seen['first_ms']:.1f} ms after the click (reported latency {seen['reported_ms']:.1f} ms, "
            f"a plain client's stream starts within {seen['sink_start_ms']:.1f} ms); "
            f"display − tone end, min / median / max ms: reading {spread(seen['reading_offsets'])}, bar "
            f"{spread(seen['bar_offsets'])} (read within {seen['read_within_ms']:.1f} ms); stop at "
            f"{seen['stop_hz']} Hz: largest step {seen['step']} = {seen['step_ratio']:.1f}× the tone's slope "
            f"(a {1000 * SHORTEST_FADE:g} ms fade: {seen['allowed'] / seen['slope']:.1f}×), {len(seen['holes'])} holes")


class Sinks(unittest.TestCase):
    def test_recorder_places_sound_where_a_player_hears_it(self):
        """record_sink against timed_tone, which says by its own stream's timing when its
        mark was played: on PulseAudio the two agree as they are; PipeWire's pulse service
        reads a playback stream a quantum ahead and reports neither that nor the quantum
        being played, which the player's readings spread over."""
        for kind in ("pulseaudio", "pipewire"):
            with self.subTest(kind):
                if kind == "pipewire" and not PIPEWIRE_INSTALLED:
                    self.skipTest("PipeWire is not installed (scripts/install-deps --test installs it)")
                server = Server(self, kind)
                recording = PlayedRecording(self, f"{SINK}.monitor", server.changes, server.folder)
                player = subprocess.run([os.environ["TIMED_TONE"]], env=environment(server.changes),
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(player.returncode, 0, player.stderr)
                recording.stop()
                marked, spread_ms, _ = map(float, player.stdout.split())
                if kind == "pipewire":
                    marked += 2 * spread_ms / 1000
                mark = next((i for i, v in enumerate(recording.frames) if abs(v) > 1000), None)
                self.assertIsNotNone(mark, "the mark is recorded")
                off = 1000 * (recording.time_of(mark) - marked)
                print(f"{kind}: the recorder places the mark {off:+.2f} ms from the player (spread {spread_ms:.1f} ms)",
                      flush=True)
                self.assertLessEqual(abs(off), 5.0, "the recorder places the mark where the player says it is heard")

    def test_sweep_start_display_and_stop_on_each_sink(self):
        for name, (kind, make, program_changes) in SINKS.items():
            with self.subTest(name):
                if kind == "pipewire" and not PIPEWIRE_INSTALLED:
                    self.skipTest("PipeWire is not installed (scripts/install-deps --test installs it)")
                print(f"\n# {name}", flush=True)
                self.check_sink(kind, make, program_changes)

    def check_sink(self, kind, make, program_changes):
        seen = figures(*play_and_stop(self, kind, make, program_changes))
        print(summary(seen), flush=True)
        self.assertGreater(seen["readings"], 5, "the reading was seen to step")
        problems = []
        sink_ms = max(seen["reported_ms"], seen["sink_start_ms"])
        if seen["first_ms"] > FIRST_TONE_MS + sink_ms:
            problems.append(f"the first tone is heard {seen['first_ms']:.1f} ms after the click, more than "
                            f"{FIRST_TONE_MS} ms + the sink's {sink_ms:.1f} ms")
        if seen["wrong"]:
            problems.append(f"{len(seen['wrong'])} of {len(seen['offsets'])} steps show more than {SHOWN_MS} ms from "
                            f"the end of their tone, e.g. {'; '.join(seen['wrong'][:3])}")
        if seen["holes"]:
            problems.append(f"{len(seen['holes'])} holes in the sound, {seen['holes_ms']:.1f} ms, the first "
                            f"{seen['first_hole_ms']:.0f} ms after the click"
                            + (" (just before the stop's end)" if seen["late_holes"] else ""))
        if seen["step"] > seen["allowed"]:
            problems.append(f"the stop does not fade: a step of {seen['step']} at its end, {seen['step_ratio']:.1f}× "
                            f"the {seen['stop_hz']} Hz tone's slope of {seen['slope']:.0f}, more than a fade of "
                            f"{1000 * SHORTEST_FADE:g} ms makes ({seen['allowed']:.0f})")
        if problems:
            self.fail("; ".join(problems))


if __name__ == "__main__":
    unittest.main()
