"""What the end-to-end tests share: the program started in the private desktop of
scripts/with-desktop, and the means to see and drive it as a person would.

- X (python3-xlib): windows, their properties and their pixels, WM_DELETE_WINDOW.
- xdotool: the mouse and the keyboard.
- AT-SPI (python3-pyatspi): what a screen reader reads, the texts and the bar's value.
- parec: what the null sink "ci" plays.

The binary under test is named by the environment variable CHIRPOMAT. Times are
deadlines, not sleeps: every wait polls until its condition holds or its limit passes.
"""

import array
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import zlib

import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, error as xerror  # noqa: E402
from Xlib.ext import xtest  # noqa: E402
from Xlib.protocol import event as xevent  # noqa: E402

CAPTION = "The Chirpomat by Valdorn --> valdorn.example"
BOX_TITLE = "chirpomat"
CLIENT_SIZE = (405, 65)
START_TEXT = "0/1000 Hertz"
RESET_TEXT = "0 / 10000 Hertz"
READING = re.compile(r"^(\d+) / 10000 Hertz$")
MESSAGE_ON = "Der Beep ist doch schon längst an du Hirni !!!"
MESSAGE_OFF = "Der Beep ist doch schon längst aus du Hirni !!!"
# The accessible description of the button whose ring blinks.
NEXT_TO_PRESS = "The button to press next"

GRAY = (0x80, 0x80, 0x80)
LIME = (0x00, 0xFF, 0x00)
RED = (0xFF, 0x00, 0x00)
NAVY = (0x00, 0x00, 0x80)

# Client coordinates: (left, top, width, height).
BEEP_IT = (8, 33, 121, 25)
DEAD_IT = (280, 33, 121, 25)
TEXT_BOX = (143, 33, 121, 21)
BAR = (8, 8, 393, 19)
# The rings: (left, top, right, bottom), right and bottom exclusive.
BEEP_RING = (3, 28, 134, 63)
DEAD_RING = (275, 28, 406, 63)
# A pixel in the left band of each ring.
BEEP_RING_PIXEL = (5, 45)
DEAD_RING_PIXEL = (277, 45)

# The program tells a screen reader of the changes of a sweep at most once in this many
# seconds (TAnnouncedChanges::Interval).
ANNOUNCE_INTERVAL = 4.0

# Limits, generous for a loaded machine. The 1 s exit deadline is the program's
# behaviour and is not scaled.
START_LIMIT = 30.0
LIMIT = 10.0

Atspi.set_timeout(10000, 30000)


def binary():
    path = os.environ.get("CHIRPOMAT", "")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError(f"CHIRPOMAT must name the built program, not {path!r}")
    return path


def action(accessible, name):
    """The index of accessible's action called name."""
    with warnings.catch_warnings():
        # Deprecated for get_name, which the library of Debian 12 does not have yet.
        warnings.simplefilter("ignore", DeprecationWarning)
        names = [Atspi.Action.get_action_name(accessible, i) for i in range(Atspi.Action.get_n_actions(accessible))]
    if name not in names:
        raise AssertionError(f"{accessible.name!r} has no action {name!r}, only {names}")
    return names.index(name)


def wait_for(condition, limit, what, interval=0.05):
    """Polls condition() until it returns something true and returns that; fails with
    what and the last value seen (or the last error) once limit seconds have passed.
    AT-SPI and X errors count as "not yet": the program may be busy or just starting."""
    deadline = time.monotonic() + limit
    last = None
    while True:
        pump()
        try:
            last = condition()
            if last:
                return last
        except (GLib.Error, xerror.XError, LookupError) as error:
            last = error
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {limit:.0f} s (last seen: {last!r})")
        time.sleep(interval)


def pump():
    """Lets the AT-SPI client library take in the events that it has been sent."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def artefact(name):
    """A path for something a failed test leaves for a person to look at."""
    folder = os.environ.get("CHIRPOMAT_E2E_ARTEFACTS", tempfile.gettempdir())
    fd, path = tempfile.mkstemp(prefix=f"chirpomat-e2e-{name}-", suffix=".png", dir=folder)
    os.close(fd)
    return path


class Image:
    """The pixels of a rectangle of the screen, grabbed at one moment; (r, g, b)."""

    def __init__(self, width, height, data, byte_order):
        self.width, self.height = width, height
        self._data = data
        self._msb = byte_order == X.MSBFirst

    def pixel(self, x, y):
        i = 4 * (y * self.width + x)
        p = self._data[i:i + 4]
        return (p[1], p[2], p[3]) if self._msb else (p[2], p[1], p[0])

    def count(self, colour, rect):
        left, top, right, bottom = rect
        return sum(self.pixel(x, y) == colour for y in range(top, bottom) for x in range(left, right))

    def save_png(self, path):
        rows = b"".join(b"\0" + b"".join(bytes(self.pixel(x, y)) for x in range(self.width))
                        for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
        return path


def shown(image, name):
    """Saves image for a person to look at; says where, for a failure message."""
    return f"the grabbed window is in {image.save_png(artefact(name))}"


class Screen:
    """The X server: windows, their properties and pixels, and synthetic input."""

    def __init__(self, name=None):
        self.display = xdisplay.Display(name)
        self.root = self.display.screen().root
        self.size = (self.display.screen().width_in_pixels, self.display.screen().height_in_pixels)

    def close(self):
        try:
            self.display.close()
        except (xerror.ConnectionClosedError, OSError):
            pass  # the server is gone

    def atom(self, name):
        return self.display.intern_atom(name)

    def text_property(self, window, name):
        value = window.get_full_property(self.atom(name), X.AnyPropertyType)
        if value is None:
            return None
        raw = value.value
        return raw.decode("utf-8") if isinstance(raw, bytes) else raw

    def pid_of(self, window):
        value = window.get_full_property(self.atom("_NET_WM_PID"), Xatom.CARDINAL)
        return value.value[0] if value else None

    def viewable(self, window):
        return window.get_attributes().map_state == X.IsViewable

    def windows_of(self, pid):
        """The viewable windows of process pid that carry a name: its top-levels, also
        inside a window manager's frames."""
        found = []

        def walk(window, depth):
            for child in window.query_tree().children:
                try:
                    if self.pid_of(child) == pid and self.viewable(child) \
                            and self.text_property(child, "WM_NAME") is not None:
                        found.append(child)
                    elif depth < 2:
                        walk(child, depth + 1)
                except xerror.BadWindow:
                    pass  # gone meanwhile

        walk(self.root, 0)
        return found

    def origin(self, window):
        """The top-left corner of window's client area on the screen."""
        at = self.root.translate_coords(window, 0, 0)
        return (at.x, at.y)

    def frame(self, window):
        """The top-level window that holds window: its window manager's frame, or the
        window itself if nothing manages it."""
        while True:
            parent = window.query_tree().parent
            if parent.id == self.root.id:
                return window
            window = parent

    def rect_on_screen(self, window):
        """(left, top, width, height) of window on the screen."""
        g = window.get_geometry()
        x, y = self.origin(window)
        return (x, y, g.width, g.height)

    def grab(self, window, rect=None):
        """What the screen shows of window's client area, or of rect (left, top, width,
        height) in it, at this moment."""
        x, y = self.origin(window)
        left, top, width, height = rect or (0, 0, *CLIENT_SIZE)
        image = self.root.get_image(x + left, y + top, width, height, X.ZPixmap, 0xFFFFFFFF)
        return Image(width, height, image.data, self.display.display.info.image_byte_order)

    def focus(self):
        return self.display.get_input_focus().focus

    def active_window(self):
        value = self.root.get_full_property(self.atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW)
        return value.value[0] if value and len(value.value) else None

    def holds_key_grab(self, keysym, modifiers):
        """Whether another client holds the grab of the key keysym with modifiers on the
        root window, as a window manager does for its key bindings: the server refuses
        this connection the same grab then."""
        keycode = self.display.keysym_to_keycode(keysym)
        refused = xerror.CatchError(xerror.BadAccess)
        self.root.grab_key(keycode, modifiers, False, X.GrabModeAsync, X.GrabModeAsync, onerror=refused)
        self.display.sync()
        if refused.get_error():
            return True
        self.root.ungrab_key(keycode, modifiers)
        self.display.sync()
        return False

    def watch_focus(self, window):
        """Has the server tell this connection when window gains or loses the focus."""
        window.change_attributes(event_mask=X.FocusChangeMask)
        self.display.sync()

    def focus_grabbed_from(self, window):
        """Whether, since watch_focus(window), a keyboard grab has taken the focus from
        window: a client's grab of a key activated on a press of that key."""
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type == X.FocusOut and event.window.id == window.id and event.mode == X.NotifyGrab:
                return True
        return False

    def window_manager(self):
        value = self.root.get_full_property(self.atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW)
        return value.value[0] if value and len(value.value) else None

    def atoms(self, window, name):
        value = window.get_full_property(self.atom(name), Xatom.ATOM)
        return {self.display.get_atom_name(a) for a in value.value} if value else set()

    def delete(self, window):
        """Asks window to close, as a window manager's close box does."""
        message = xevent.ClientMessage(
            window=window, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        self.display.sync()


class XServer:
    """An X server of the test's own, which the test may kill. It picks a free display
    itself (-displayfd) and never resets (-noreset), as the desktop's does."""

    def __init__(self, test):
        self.log = tempfile.TemporaryFile()
        test.addCleanup(self.log.close)
        number, told = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(told), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, pass_fds=(told,))
        test.addCleanup(self.end)
        os.close(told)
        with os.fdopen(number, "rb") as reader:
            ready, _, _ = select.select([reader], [], [], START_LIMIT)
            said = reader.readline().strip() if ready else b""
        if not said:
            self.log.seek(0)
            raise AssertionError(f"the test's X server did not start: {self.log.read().decode(errors='replace')}")
        self.name = ":" + said.decode()

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=LIMIT)


def press(screen, window, rect):
    """Clicks the middle of rect, in window's client coordinates, through XTEST on screen's
    connection: the X server has the click when this returns."""
    x, y = screen.origin(window)
    left, top, width, height = rect
    display = screen.display
    xtest.fake_input(display, X.MotionNotify, x=x + left + width // 2, y=y + top + height // 2)
    xtest.fake_input(display, X.ButtonPress, 1)
    xtest.fake_input(display, X.ButtonRelease, 1)
    display.sync()


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=LIMIT)


def environment(changes):
    """This process's environment with changes applied; a value of None unsets."""
    env = {k: v for k, v in os.environ.items() if k not in changes}
    env.update({k: v for k, v in changes.items() if v is not None})
    return env


def end_limit(plain, own=0.5):
    """The bound on an ending: own, the program's own limit (half a second for a signal);
    where the machine is slow at this moment (loaded, a sanitizer), twice what a plain ending
    of the same kind took on it just before."""
    return max(own, 2 * plain)


def time_exit(process, close, limit=LIMIT):
    """Calls close() and measures how long process then takes to end, to the moment its
    last thread is gone; returns (exit code, seconds), or (None, seconds) if it still runs
    after limit seconds."""
    pidfd = os.pidfd_open(process.pid)  # also for a process that has ended unreaped
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        close()
        sent = time.monotonic()
        ended = poller.poll(limit * 1000)
        took = time.monotonic() - sent
    finally:
        os.close(pidfd)
    return (process.wait(timeout=LIMIT) if ended else None), took


class Program:
    """One run of the program, as a screen reader sees it: its process, what it says on
    standard error, and its window over AT-SPI. Ended when the test ends, passed or failed.
    changes: environment variables to set for it (None: unset); closed: the standard
    descriptors it is started without; cwd: the folder it runs in."""

    def __init__(self, test, changes=None, closed=(), cwd=None):
        self.stderr = tempfile.TemporaryFile()
        test.addCleanup(self.stderr.close)
        self.process = subprocess.Popen([binary()], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr, env=environment(changes) if changes else None,
                                        preexec_fn=(lambda: [os.close(fd) for fd in closed]) if closed else None)
        test.addCleanup(self.end)
        self.pid = self.process.pid

    def find_accessible(self):
        """Waits until the program and its main window are seen over AT-SPI."""
        self.app = wait_for(self._accessible_app, START_LIMIT, "the program is seen over AT-SPI")
        self.form = wait_for(lambda: self._accessible_window(CAPTION), START_LIMIT,
                             "the main window is seen over AT-SPI")

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=LIMIT)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def _alive(self):
        if self.process.poll() is not None:
            raise AssertionError(f"chirpomat ended with {self.process.returncode}: {self.errors()}")

    # --- AT-SPI --------------------------------------------------------------------

    def _accessible_app(self):
        self._alive()
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.pid:
                return app
        return None

    def _accessible_window(self, name, roles=None):
        for i in range(self.app.childCount):
            window = self.app.getChildAtIndex(i)
            if window is not None and window.name == name and (roles is None or window.getRole() in roles) \
                    and window.getState().contains(pyatspi.STATE_SHOWING):
                return window
        return None

    def accessible_box(self):
        return self._accessible_window(BOX_TITLE, (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG))

    def control(self, role, name=None):
        for i in range(self.form.childCount):
            child = self.form.getChildAtIndex(i)
            if child.getRole() == role and (name is None or child.name == name):
                return child
        raise LookupError(f"no control of role {role} named {name!r} over AT-SPI")

    def text(self):
        return Atspi.Text.get_text(self.control(pyatspi.ROLE_TEXT), 0, -1)

    def value(self):
        return int(Atspi.Value.get_current_value(self.control(pyatspi.ROLE_PROGRESS_BAR)))

    def reading(self):
        """The value that the text box reads, if it reads like a running sweep."""
        match = READING.match(self.text())
        return int(match.group(1)) if match else None

    def focused(self):
        """The control that has the keyboard focus: a button's caption, or "text box"."""
        for i in range(self.form.childCount):
            child = self.form.getChildAtIndex(i)
            if child.getState().contains(pyatspi.STATE_FOCUSED):
                return "text box" if child.getRole() == pyatspi.ROLE_TEXT else child.name
        return None

    # --- the sweep -----------------------------------------------------------------

    def wait_running(self, beyond=0):
        """Waits until the text box shows a sweep past beyond; returns its value."""
        def past():
            n = self.reading()
            return n if n is not None and n > beyond else None
        return wait_for(past, LIMIT * 2, f"the text box reads 'N / 10000 Hertz' with N > {beyond}")


class Chirpomat(Program):
    """One run of the program in the X server, seen over X and AT-SPI."""

    def __init__(self, test, changes=None, closed=(), cwd=None):
        self.screen = Screen((changes or {}).get("DISPLAY"))
        test.addCleanup(self.screen.close)
        super().__init__(test, changes, closed, cwd)
        self.window = wait_for(self._main_window, START_LIMIT, "the main window is shown")
        self.find_accessible()

    def _main_window(self):
        self._alive()
        named = [w for w in self.screen.windows_of(self.pid)
                 if self.screen.text_property(w, "WM_NAME") == CAPTION]
        return named[0] if named else None

    def boxes(self):
        """The program's viewable top-levels titled like its message boxes."""
        return [w for w in self.screen.windows_of(self.pid)
                if w.id != self.window.id and self.screen.text_property(w, "WM_NAME") == BOX_TITLE]

    def grab(self):
        return self.screen.grab(self.window)

    def click(self, rect):
        """Clicks the middle of rect, in client coordinates, with the mouse."""
        x, y = self.screen.origin(self.window)
        left, top, width, height = rect
        xdotool("mousemove", str(x + left + width // 2), str(y + top + height // 2), "click", "1")

    def press(self, rect):
        """Clicks the middle of rect like click(), but through XTEST on the test's own
        connection: the X server has the click when this returns, for runs in which the
        moment of a click matters."""
        press(self.screen, self.window, rect)

    def wait_focused(self):
        """Waits until the main window has the keyboard, so that keys reach it."""
        wait_for(lambda: self.screen.focus().id == self.window.id, LIMIT, "the main window has the keyboard focus")


class Recorder:
    """Records a sink's monitor, the desktop's null sink "ci" unless told; each block with
    the time it arrived. changes: environment variables for parec, e.g. another server.
    path: a file that gets the raw recording too (s16le, 2 channels)."""

    RATE = 48000

    def __init__(self, test, source="ci.monitor", changes=None, path=None):
        self.blocks = []  # (arrival time, peak of absolute sample values)
        self.frames = array.array("h")  # the left channel, every frame recorded
        self._lock = threading.Lock()
        self._file = open(path, "wb") if path else None
        self._first_sample = None  # the earliest arrival less the frames before it
        self.process = subprocess.Popen(
            ["parec", "-d", source, "--raw", "--format=s16le", f"--rate={self.RATE}", "--channels=2",
             "--latency-msec=10", "--process-time-msec=10"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment(changes) if changes else None)
        test.addCleanup(self.stop)
        self._changes = changes or {}
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def wait_recording(self):
        """Waits until the sound server lists the recorder's stream: what plays from then on
        is recorded."""
        mark = f'application.process.id = "{self.process.pid}"'

        def listed():
            run = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True, text=True,
                                 timeout=LIMIT, env=environment({**self._changes, "LC_ALL": "C"}))
            return mark in run.stdout
        wait_for(listed, LIMIT, "the recorder's stream is on the sound server")

    def _read(self):
        pending = b""
        while True:
            data = self.process.stdout.read1(4096)
            if not data:
                return
            pending += data
            whole = len(pending) - len(pending) % 4
            samples, pending = pending[:whole], pending[whole:]
            values = struct.unpack(f"<{whole // 2}h", samples)
            peak = max((abs(v) for v in values), default=0)
            now = time.monotonic()
            if self._file:
                self._file.write(samples)
            with self._lock:
                self.blocks.append((now, peak))
                self.frames.extend(values[::2])
                began = now - len(self.frames) / self.RATE
                self._first_sample = began if self._first_sample is None else min(self._first_sample, began)

    def peak(self, since):
        """The loudest sample of the blocks that arrived from since on."""
        with self._lock:
            return max((p for t, p in self.blocks if t >= since), default=None)

    def last_sound(self):
        with self._lock:
            return max((t for t, p in self.blocks if p > AUDIBLE), default=None)

    def first_sound(self, since):
        """When the first block from since on that holds sound arrived, if one has."""
        with self._lock:
            return min((t for t, p in self.blocks if t >= since and p > AUDIBLE), default=None)

    def arrivals(self, since):
        """The blocks that arrived from since on: (arrival time, peak)."""
        with self._lock:
            return [(t, p) for t, p in self.blocks if t >= since]

    def last_arrival(self):
        with self._lock:
            return self.blocks[-1][0] if self.blocks else None

    def fade_out(self):
        """How the last sound ended: the loudest sample of its last 2 ms, up to its last
        sample that is not silence, over the loudest of the 20 ms before its last 5 ms.
        A fade over 5 ms keeps it under 0.5 (the envelope is at 0.35 there); sound cut off
        mid-tone gives 0.59 or more for any tone of 100 Hz and up (1.0 as seen)."""
        with self._lock:
            frames = self.frames
            end = next((i for i in range(len(frames) - 1, -1, -1) if abs(frames[i]) > 2), None)
        if end is None:
            return None
        ms = self.RATE // 1000
        last = max(abs(v) for v in frames[end - 2 * ms:end + 1])
        before = max(abs(v) for v in frames[end - 25 * ms:end - 5 * ms])
        return last / before

    def first_sample_time(self):
        """When the first recorded sample played, on the monotonic clock: placed by the
        block that arrived soonest after its samples."""
        with self._lock:
            return self._first_sample

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=LIMIT)
        self._reader.join(timeout=LIMIT)
        self.process.stdout.close()
        if self._file:
            self._file.close()


# A sample whose magnitude passes this is sound; the null sink's silence is 0.
AUDIBLE = 300


def check_closes_at_once(test, app, recorder, close):
    """Closes the program with close() mid-sweep: it must end with code 0 within 1 s and
    play nothing from 0.2 s after the close on."""
    reading = app.wait_running(beyond=200)  # 100 Hz and up: plainly audible tones
    wait_for(lambda: (recorder.peak(time.monotonic() - 0.5) or 0) > AUDIBLE, LIMIT,
             "the sweep is heard on the null sink before the close")
    app.wait_running(beyond=reading)  # it runs right up to the close
    close()
    closed = time.monotonic()  # the close has been sent
    try:
        code = app.process.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        test.fail(f"chirpomat still runs {LIMIT:.0f} s after its window was closed mid-sweep")
    took = time.monotonic() - closed
    test.assertEqual(code, 0, f"exit code after closing the window; stderr: {app.errors()}")
    test.assertLessEqual(took, 1.0, f"closing the window mid-sweep must end the program within 1 s; took {took:.2f} s")
    wait_for(lambda: (recorder.last_arrival() or 0) > closed + 1.2, LIMIT, "the recording runs on after the close")
    late = recorder.peak(closed + 0.2)
    test.assertIsNotNone(late)
    if late > AUDIBLE:
        test.fail(f"the null sink must be silent from 0.2 s after the close on, but plays (peak {late}) until "
                  f"{recorder.last_sound() - closed:.2f} s after it")


def check_ends_cleanly(test, app, recorder, end, status, line=None, exit_limit=1.0, silent_after=0.2):
    """Ends the program with end() while its sweep is heard: it must end within exit_limit s
    with status, say line on stderr (or nothing), leave nothing in its folder, be silent
    from silent_after s after the end on, and fade out rather than stop mid-tone. Returns
    the figures measured, in words."""
    wait_for(lambda: (recorder.peak(time.monotonic() - 0.5) or 0) > AUDIBLE, LIMIT, "the sweep is heard")
    code, took = time_exit(app.process, end)
    ended = time.monotonic() - took
    errors = app.errors()
    test.assertEqual(code, status, f"exit status (None: still running); stderr: {errors!r}")
    test.assertLessEqual(took, exit_limit, f"the program ends within {exit_limit} s; took {took:.2f} s")
    if line is None:
        test.assertEqual(errors, "", "nothing on stderr")
    else:
        test.assertEqual(errors.count("\n"), 1, f"one line on stderr, not {errors!r}")
        test.assertIn(line, errors, "what the line says")

    wait_for(lambda: (recorder.last_arrival() or 0) > ended + silent_after + 1.0, LIMIT,
             "the recording runs on after the end")
    last = recorder.last_sound() - ended
    test.assertLessEqual(last, silent_after, f"the sound is gone {silent_after} s after the end, "
                                             f"but plays until {last:.2f} s after it")
    fade = recorder.fade_out()
    test.assertLessEqual(fade, FADED, f"the sound fades out rather than stop mid-tone "
                                      f"(its last 2 ms at {fade:.2f} of the tone's level)")
    return f"status {code}, ended in {took:.3f} s, last sound {last:+.3f} s, fade {fade:.2f}"


FADED = 0.5  # see Recorder.fade_out


class PlayedRecording:
    """A sink's monitor recorded by record_sink (RECORD_SINK names it), each sample placed
    on the monotonic clock by the sound server's own timing: when the sink played it, not
    when the recording reached the test. changes: the environment that reaches the server."""

    RATE = 48000
    # s: the server's reports about a frame that place it. Near, as PipeWire changes its
    # quantum as streams come and go (512 frames while the program plays, 2048 for the
    # recorder alone), and a report made later in a cycle places a frame later by up to the
    # quantum it was made in: half a second took the placing of the stop's last tones from the
    # recorder alone, 31 ms late.
    NEAR = 0.1

    def __init__(self, test, source, changes, folder):
        program = os.environ.get("RECORD_SINK", "")
        if not os.access(program, os.X_OK):
            raise AssertionError(f"RECORD_SINK must name the built record_sink, not {program!r}")
        self.raw_path = os.path.join(folder, "played.raw")  # as record_sink writes it: s16le, 2 channels
        self._times = os.path.join(folder, "played.times")
        self.process = subprocess.Popen([program, source, self.raw_path, self._times], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=environment(changes))
        test.addCleanup(self.stop)
        ready, _, _ = select.select([self.process.stdout], [], [], START_LIMIT)
        said = self.process.stdout.readline().strip() if ready else ""
        if said != "recording":
            self.process.kill()
            raise AssertionError(f"record_sink did not record {source}: {self.process.communicate()[1].strip()}")
        self.frames = array.array("h")  # the left channel
        self.reports = []  # (frame, monotonic seconds)

    def stop(self):
        """Ends the recording and reads it in."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=LIMIT)
            self.process.stdout.close()
            self.process.stderr.close()
            samples = array.array("h")
            with open(self.raw_path, "rb") as raw:
                samples.frombytes(raw.read())
            if sys.byteorder != "little":
                samples.byteswap()
            self.frames = samples[::2]
            with open(self._times) as times:
                self.reports = [tuple(map(float, line.split())) for line in times]

    def time_of(self, frame):
        """When the sink played the frame: the latest placement of the reports near it (see
        record_sink for why the latest)."""
        near = [t + (frame - f) / self.RATE for f, t in self.reports if abs(frame - f) <= self.NEAR * self.RATE]
        if not near:
            raise AssertionError(f"the sound server reported no timing near frame {frame} of the recording")
        return max(near)

    def frame_at(self, moment):
        """The frame the sink played at moment (monotonic seconds)."""
        f, t = min(self.reports, key=lambda report: abs(report[1] - moment))
        return round(f + (moment - t) * self.RATE)


def plain_close(test):
    """How long the program takes here and now to end once its window is closed mid-sweep:
    what a case's ending is measured against on a loaded machine or under a sanitizer."""
    app = Chirpomat(test)
    app.press(BEEP_IT)
    app.wait_running()
    code, took = time_exit(app.process, lambda: app.screen.delete(app.window))
    test.assertEqual(code, 0, f"a plain close ends the program with code 0; stderr: {app.errors()!r}")
    return took
