"""The tones when the program or the sound server is interrupted mid-sweep, through a real
sound server of the desktop's kind (scripts/sound-server), as recorded from its null
sink: the player paused, the server hung for a while, the server killed and started
again, the sink suspended; no server at all, and one that comes up mid-sweep; a server that
refuses the client; a sink too slow for the sweep's highest tones; a player starved of CPU.

PLAY_TONES names the built player."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import AUDIBLE, Recorder, environment, wait_for  # noqa: E402

SOUND_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sound-server")
SINK = "faults"
FIRST_HZ, TONES = 1000, 250  # 5 s of tones
OUTAGE = 1.0                 # how long the fault lasts
LIMIT = 10.0
PULSEAUDIO = os.environ.get("CHIRPOMAT_SOUND_SERVER", "pulseaudio") == "pulseaudio"


def without_server(folder):
    """No sound server, whichever way a sound library looks for one, and no ALSA device."""
    no_alsa = os.path.join(folder, "alsa.conf")
    open(no_alsa, "w").close()
    return {"PULSE_SERVER": f"unix:{folder}/pulse/native", "PIPEWIRE_REMOTE": f"{folder}/pipewire-0",
            "XDG_RUNTIME_DIR": folder, "ALSA_CONFIG_PATH": no_alsa}


class Server:
    """A sound server of the test's own in a folder of its own; not found through the
    session bus."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="chirpomat-faults-")
        self.changes = {"XDG_RUNTIME_DIR": self.folder, "PULSE_SERVER": f"unix:{self.folder}/pulse/native",
                        "DBUS_SESSION_BUS_ADDRESS": None}
        test.addCleanup(subprocess.run, ["rm", "-rf", self.folder])
        test.addCleanup(self.stop)
        self.test = test

    def start(self):
        run = subprocess.run([SOUND_SERVER, "start", self.folder, SINK], env=environment(self.changes),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.test.assertEqual(run.returncode, 0, f"the test's sound server did not start: {run.stderr!r}")

    def stop(self):
        subprocess.run([SOUND_SERVER, "stop", self.folder], timeout=LIMIT, check=True)

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env=environment(self.changes), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=LIMIT, check=True)

    def log(self):
        with open(os.path.join(self.folder, "pulse.log"), errors="replace") as f:
            return f.read()

    def signal(self, number):
        with open(os.path.join(self.folder, "server.pid")) as f:
            os.kill(int(f.read()), number)


class Player:
    """play_tones FIRST_HZ:TONES, with the moment each Beep returned."""

    def __init__(self, test, changes, first=FIRST_HZ):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        test.addCleanup(self.out.close)
        test.addCleanup(self.err.close)
        # A session of its own: stopped in the test runner's process group, the kernel would
        # hang it up (SIGHUP) when another test's exit orphans that group meanwhile.
        self.process = subprocess.Popen([os.environ["PLAY_TONES"], f"{first}:{TONES}"], stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err, env=environment(changes),
                                        start_new_session=True)
        test.addCleanup(lambda: self.process.poll() is None and self.process.kill())

    def returns(self):
        self.out.seek(0)
        return [float(line) for line in self.out.read().decode().split()]

    def said(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace").splitlines()

    def wait(self):
        code = self.process.wait(timeout=TONES * 0.02 + LIMIT)
        return code


def pause_player(test, server, player):
    player.process.send_signal(signal.SIGSTOP)
    time.sleep(OUTAGE)
    player.process.send_signal(signal.SIGCONT)


def hang_server(test, server, player):
    server.signal(signal.SIGSTOP)
    time.sleep(OUTAGE)
    server.signal(signal.SIGCONT)


def restart_server(test, server, player):
    server.stop()
    time.sleep(OUTAGE)
    server.start()


def suspend_sink(test, server, player):
    server.pactl("suspend-sink", SINK, "1")
    time.sleep(2 * OUTAGE)
    server.pactl("suspend-sink", SINK, "0")


def cpu_quota(test, share):
    """A cgroup that gives its processes share of one core (cgroup v2 or v1's cpu
    controller), removed at the end: the path to write a process's id into, or None where
    this machine lets none be made."""
    period = 100000
    for root, limit in (("/sys/fs/cgroup", "cpu.max"), ("/sys/fs/cgroup/cpu", "cpu.cfs_quota_us")):
        if not os.access(os.path.join(root, limit if root.endswith("cpu") else "cgroup.controllers"), os.R_OK):
            continue
        group = tempfile.mkdtemp(prefix="chirpomat-starved-", dir=root)
        test.addCleanup(os.rmdir, group)
        try:
            if limit == "cpu.max":
                with open(os.path.join(group, limit), "w") as f:
                    f.write(f"{int(share * period)} {period}")
            else:
                with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                    f.write(str(period))
                with open(os.path.join(group, limit), "w") as f:
                    f.write(str(int(share * period)))
        except OSError:
            continue
        return os.path.join(group, "cgroup.procs")
    return None


class Faults(unittest.TestCase):
    def play_through(self, fault):
        """Plays a sweep, makes the fault 1.5 s into it, and records the server's sink; the
        recorder is started again where the fault ends the server. Returns the player, when
        the fault ended, when its last tone was handed over, and the last recording."""
        server = Server(self)
        server.start()
        recorders = [Recorder(self, f"{SINK}.monitor", server.changes)]
        recorders[0].wait_recording()
        player = Player(self, server.changes)
        wait_for(lambda: (recorders[0].peak(time.monotonic() - 0.2) or 0) > AUDIBLE, LIMIT, "the sweep is heard")
        time.sleep(1.5)
        fault(self, server, player)
        over = time.monotonic()
        if recorders[0].process.poll() is not None:
            recorders.append(Recorder(self, f"{SINK}.monitor", server.changes))
        self.assertEqual(player.wait(), 0, f"play_tones failed: {player.said()}")
        time.sleep(0.3)
        # The player tells the time on the wall clock, the recorder on the monotonic one.
        ended = player.returns()[-1] - (time.time() - time.monotonic())
        return player, over, ended, recorders[-1]

    def check_heard_again(self, recorder, over, ended, within):
        last = recorder.last_sound()
        # The last tone's end is still to be heard when the player hands it over.
        self.assertGreater(last or 0, ended - 0.1, "the sweep is heard up to its end")
        blocks = recorder.arrivals(over)
        # A server that was stopped first hands over at once what it holds from before:
        # what came at the pace of sound after that counts.
        live = [(t, p) for (before, _), (t, p) in zip(blocks, blocks[1:]) if t - before >= 0.005]
        live = [(t, p) for t, p in live if t <= last]  # up to the sweep's end
        # From when on it is heard without a break to the sweep's end.
        quiet = [t for t, p in live if p <= AUDIBLE]
        back = next((t for t, p in live if p > AUDIBLE and (not quiet or t > quiet[-1])), None)
        self.assertIsNotNone(back, "the sweep is heard again after the fault")
        print(f"heard again {back - over:.3f} s after the fault ended", flush=True)
        self.assertLessEqual(back - over, within, f"the sweep is heard again within {within} s of the fault's end, "
                                                  f"and then to its end")

    def check_pace(self, player, longer=0.0, slack=0.3):
        returns = player.returns()
        self.assertEqual(len(returns), TONES)
        took = returns[-1] - returns[0]
        planned = (TONES - 1) * 0.020 + longer
        print(f"{TONES} tones in {took:.2f} s", flush=True)
        self.assertLessEqual(abs(took - planned), slack, f"the sweep took {took:.2f} s, not about {planned:.2f} s")

    def test_interruptions(self):
        # fault, seconds within which the sound is back, what is said, how much longer the
        # sweep takes (a paused player goes on where it was; a server's loss costs nothing)
        cases = {
            "the player paused": (pause_player, 0.2, [], OUTAGE),
            "the server hung": (hang_server, 1.0, ["went away", "is back"], 0.0),
            "the server restarted": (restart_server, 1.0, ["went away", "is back"], 0.0),
            # PipeWire's PulseAudio service does not suspend a sink that plays.
            "the sink suspended": (suspend_sink, 1.0, ["is suspended", "is back"], 0.0),
        }
        for name, (fault, within, said, longer) in cases.items():
            if fault is suspend_sink and not PULSEAUDIO:
                continue
            with self.subTest(name):
                print(f"\n# {name}", flush=True)
                player, over, ended, recorder = self.play_through(fault)
                self.check_heard_again(recorder, over, ended, within)
                self.check_pace(player, longer, slack=0.4)
                lines = player.said()
                self.assertEqual(len(lines), len(said), f"said {lines}, not one line for each of {said}")
                for line, words in zip(lines, said):
                    self.assertIn(words, line)

    def check_said(self, player, said):
        lines = player.said()
        self.assertEqual(len(lines), len(said), f"said {lines}, not one line for each of {said}")
        for line, words in zip(lines, said):
            self.assertIn(words, line)

    def test_no_server(self):
        """Without a server the tones go on silently at their pace, and it is said once; a
        server that comes up mid-sweep is found, and that is said once as well."""
        for comes in (False, True):
            with self.subTest("a server comes up" if comes else "none at all"):
                server = Server(self)
                player = Player(self, {**server.changes, **without_server(server.folder)})
                if comes:
                    time.sleep(OUTAGE)
                    server.start()
                    recorder = Recorder(self, f"{SINK}.monitor", server.changes)
                self.assertEqual(player.wait(), 0)
                # Once a server takes them, Beep returns as far ahead of its tone as the
                # stream's lead, at most 0.2 s: the last return comes that much sooner.
                self.check_pace(player, slack=0.5 if comes else 0.3)
                if comes:
                    self.assertIsNotNone(recorder.last_sound(), "the sweep is heard once the server is there")
                self.check_said(player, ["no sound device", "is back"] if comes else ["no sound device"])

    def test_starved(self):
        """A player that shares 1 % of a core with a busy loop for 10 s cannot keep its pace: it
        says so once. (Alone, it keeps its pace on 1 % of a fast core.) The starving starts
        once its tones play, as a busy spell would, so that its connection is not what it
        starves."""
        server = Server(self)
        server.start()
        procs = cpu_quota(self, 0.01)
        if procs is None:
            self.skipTest("no cgroup with a CPU quota can be made here")

        def starve(pid):
            with open(procs, "w") as f:
                f.write(str(pid))

        process = subprocess.Popen([os.environ["PLAY_TONES"], f"{FIRST_HZ}:{TONES}"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment(server.changes),
                                   start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        wait_for(lambda: "play_tones" in subprocess.run(["pactl", "list", "sink-inputs"], env=environment(server.changes),
                                                        capture_output=True, text=True, timeout=LIMIT).stdout,
                 LIMIT, "the player's tones play")
        starve(process.pid)
        busy = subprocess.Popen(["timeout", "10", "sh", "-c", "while :; do :; done"],
                                preexec_fn=lambda: starve(os.getpid()), start_new_session=True)
        # The loop is timeout's child: the whole group goes, so that the cgroup is left empty.
        self.addCleanup(lambda: (os.killpg(busy.pid, signal.SIGKILL), busy.wait()))
        _, errors = process.communicate(timeout=10 * TONES * 0.02 + LIMIT)
        lines = errors.decode(errors="replace").splitlines()
        print(f"said {lines}", flush=True)
        self.assertEqual(process.returncode, 0)
        behind = [line for line in lines if "fall behind their pace" in line]
        self.assertEqual(len(behind), 1, f"said {lines}: not once that the tones fall behind")

    @unittest.skipUnless(PULSEAUDIO, "PipeWire's PulseAudio service knows no cookies")
    def test_client_denied(self):
        """A server that refuses the client (a wrong cookie) is named with its own words, and
        asked again after a growing pause, not several times a second."""
        server = Server(self)
        server.start()
        port = random.randrange(20000, 40000)
        server.pactl("load-module", "module-native-protocol-tcp", "listen=127.0.0.1", f"port={port}",
                     "auth-anonymous=0", f"auth-cookie={server.folder}/cookie")
        wrong = os.path.join(server.folder, "wrong-cookie")
        with open(wrong, "wb") as f:
            f.write(os.urandom(256))
        player = Player(self, {**server.changes, "PULSE_SERVER": f"tcp:127.0.0.1:{port}", "PULSE_COOKIE": wrong})
        self.assertEqual(player.wait(), 0)
        self.check_pace(player)
        self.check_said(player, ["refused the connection (Access denied)"])
        denied = server.log().count("Denied access")
        print(f"denied {denied} times in a sweep of {TONES * 0.02:.0f} s", flush=True)
        self.assertLessEqual(denied, 8, "asked again after a growing pause")

    def test_slow_sink(self):
        """On a sink at 8000 Hz (a headset in call mode) tones over 4000 Hz are not heard:
        it is said once, and the sweep goes on as it is."""
        server = Server(self)
        server.start()
        server.pactl("load-module", "module-null-sink", "sink_name=slow", "rate=8000", "channels=1")
        server.pactl("set-default-sink", "slow")
        # A stream at the sink's rate keeps it there and running, as a call does: PulseAudio would
        # switch an unused sink to the program's rate.
        call = subprocess.Popen(["pacat", "--playback", "--rate=8000", "--channels=1", "--format=s16le",
                                 "--latency-msec=20", "-d", "slow", "/dev/zero"],
                                env=environment(server.changes), stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (call.kill(), call.wait()))
        wait_for(lambda: "pacat" in subprocess.run(["pactl", "list", "sink-inputs"], env=environment(server.changes),
                                                   capture_output=True, text=True, timeout=LIMIT).stdout,
                 LIMIT, "the call's stream plays on the sink")
        # The sink, idle since it was made, runs in 2 s blocks and would stall a new stream
        # until the first is over: woken, it runs at the call's pace.
        server.pactl("suspend-sink", "slow", "1")
        server.pactl("suspend-sink", "slow", "0")
        player = Player(self, server.changes, first=4000 - TONES // 2)
        self.assertEqual(player.wait(), 0)
        self.check_pace(player)
        self.check_said(player, ["plays tones only up to 4000 Hz"])


if __name__ == "__main__":
    unittest.main()
