"""Listens to the drill page's sound: a browser (Chromium, Firefox or
WebKitGTK, driven as browsers.py says) plays to a null sink of a PulseAudio
of the test's own, and parec records the sink's monitor.
A reading must be heard as the displayed problem's clips, in order, sample
for sample (the browser's float mixing may move a sample by one step), with
nothing between them; a stop pressed during a clip must end the reading where
that clip ends, with nothing of the next one heard (one pressed too near the
clip's end for that may end it a clip later, but never cuts a clip); and a
page with no sound server must say so and let the drill go on.
    /usr/bin/python3 sound_test.py SITE_FOLDER VOICE_FOLDER ENGINE [pipewire] [unittest options]
With `pipewire` the sound server is PipeWire's pipewire-pulse, as on most
Linux desktops now, its graph running at the clips' rate so that they reach
the sink sample for sample.
Also prints what it measured: the first sound after the press, and how long
before a clip's end a stop still ended the reading there."""
import array
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import browsers
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ENGINE = sys.argv.pop(3)
VOICE = sys.argv.pop(2)
SITE = sys.argv.pop(1)
SERVER = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] in ("pulseaudio", "pipewire") else "pulseaudio"
RATE = 44100
FRAME = 4  # bytes of a 16-bit stereo frame
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
NO_SOUND_TITLE = "音が出ません — かずね"
OPENING, CLOSING, AFTER_NUMBER_2, AFTER_NUMBER_1 = 10000, 10001, 10002, 10003
# Quieter than this is silence: the sink's monitor records exact zeros, and
# the browser's float mixing moves a sample by one step at most.
SILENCE = 1
# Frames either side of a join in which any difference is the join's.
JOIN_REACH = 64
# Holes in the sound of one reading that a busy machine is allowed.
MAX_HOLES = 4

home = tempfile.TemporaryDirectory(prefix="kazune-sound-")
clips = {}
server = None
address = None
pulse = None


def read_clip(number):
    with wave.open(os.path.join(VOICE, f"{number}.wav"), "rb") as clip:
        assert (clip.getnchannels(), clip.getsampwidth(), clip.getframerate()) == (2, 2, RATE)
        samples = array.array("h", clip.readframes(clip.getnframes()))
    assert sys.byteorder == "little"
    return samples


# Keeps the page's audio context, once made, as window.pageContext.
KEEP_CONTEXT = """
    const Made = AudioContext;
    window.AudioContext = class extends Made {
        constructor(options) { super(options); window.pageContext = this; }
    };"""
# Keeps each frame the page's first clips were read to begin at (its
# 'kazune-start' worklet's answers) in window.startsSeen.
KEEP_STARTS = """
    window.startsSeen = [];
    const Node = AudioWorkletNode;
    window.AudioWorkletNode = class extends Node {
        constructor(context, name, options) {
            super(context, name, options);
            if (name === 'kazune-start')
                this.port.addEventListener('message', (e) => window.startsSeen.push(e.data));
        }
    };"""
# How long a tap rests on a button, s: a quick one.
TAP_HOLD = 0.08


def reading_order(display, digits):
    """The clips of the problem shown, in the order they are read."""
    match = PROBLEM.match(display)
    assert match, f"not a problem: {display!r}"
    order = [OPENING]
    for number in match.groups()[:4]:
        assert len(number) == digits, display
        for place, digit in enumerate(number):
            if digit != "0":
                order.append(int(digit) * 10 ** (digits - 1 - place))
        order += [AFTER_NUMBER_1, AFTER_NUMBER_2]
    return order + [CLOSING]


class PulseServer:
    """A PulseAudio of the test's own, with a null sink at 44100 Hz and a
    socket in a folder of its own."""

    # What the recorder asks of the monitor, ms: asked for more, the
    # daemon's monitor runs behind and the recording says late what was
    # played.
    recorder_latency = 5

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kazune-pulse-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.address = f"unix:{self.dir}/native"
        # Not in real time, and at no raised priority: as root it would
        # otherwise take them.
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
             "--use-pid-file=no", "--realtime=no", "--high-priority=no", f"--log-target=file:{self.dir}/pulse.log",
             "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.dir}/native",
             "-L", "module-null-sink sink_name=null rate=44100 channels=2", "-L", "module-always-sink"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, PULSE_SERVER=""))
        deadline = time.monotonic() + 10
        while subprocess.run(["pactl", "info"], env=self.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the test's PulseAudio did not start")
            time.sleep(0.05)

    def env(self):
        return dict(os.environ, PULSE_SERVER=self.address, HOME=self.dir)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class PipeWireServer:
    """PipeWire with its PulseAudio server, pipewire-pulse, and a session
    manager, on a session bus of their own, with a null sink at 44100 Hz as
    the default. The graph's own rate is the clips' too: a browser opens its
    stream at the rate the server gives as its own, and at PipeWire's stock
    48 kHz the sound would be resampled on its way to the sink and no longer
    match the clips sample for sample. The same face as PulseServer's."""

    # PipeWire runs its whole graph at the shortest latency any client asks
    # for, and blocks as short as 5 ms drop now and then: the recorder asks
    # for no less than a browser does, and gets what is played up to that
    # much late.
    recorder_latency = 100

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kazune-pipewire-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.address = f"unix:{self.dir}/run/pulse/native"
        for folder in ("run", "home", "state", "config/pipewire/pipewire.conf.d"):
            os.makedirs(os.path.join(self.dir, folder), mode=0o700)
        with open(os.path.join(self.dir, "config/pipewire/pipewire.conf.d/rates.conf"), "w") as rates:
            rates.write("context.properties = {\n  default.clock.rate = 44100\n"
                        "  default.clock.allowed-rates = [ 44100 48000 ]\n}\n")
        bus = os.path.join(self.dir, "run/bus")
        self.server_env = dict(
            os.environ, XDG_RUNTIME_DIR=os.path.join(self.dir, "run"), HOME=os.path.join(self.dir, "home"),
            XDG_CONFIG_HOME=os.path.join(self.dir, "config"), XDG_STATE_HOME=os.path.join(self.dir, "state"),
            DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus}", PULSE_SERVER=self.address)
        self.server_env.pop("PULSE_RUNTIME_PATH", None)
        self.processes = []
        try:
            self.spawn("dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}")
            self.wait_until(lambda: os.path.exists(bus), "the session bus never came up")
            self.spawn("pipewire")
            # A pipewire-pulse that finds no graph ends at once.
            self.wait_until(lambda: self.run("pw-cli", "info", "0"), "pipewire never answered")
            self.spawn("wireplumber")
            self.spawn("pipewire-pulse")
            self.wait_until(lambda: self.run("pactl", "info"), "pipewire-pulse never answered")
            # Right after it first answers, pipewire-pulse can still refuse
            # a module; and the session manager takes up a new sink a moment
            # after it is made.
            self.wait_until(lambda: self.run("pactl", "load-module", "module-null-sink", "sink_name=null",
                                             "rate=44100", "channels=2"), "the null sink could not be made")
            self.wait_until(lambda: self.run("pactl", "set-default-sink", "null"),
                            "the null sink could not be made the default")
            self.wait_until(lambda: subprocess.run(["pactl", "get-default-sink"], env=self.server_env,
                                                   capture_output=True, text=True).stdout.strip() == "null",
                            "the null sink never became the default")
        except BaseException:
            self.stop()
            raise

    def spawn(self, *command):
        self.processes.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               env=self.server_env))

    def run(self, *command):
        return subprocess.run(command, env=self.server_env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def wait_until(self, done, why):
        deadline = time.monotonic() + 10
        while not done():
            if any(process.poll() is not None for process in self.processes) or time.monotonic() > deadline:
                raise RuntimeError(f"the test's PipeWire did not start: {why}")
            time.sleep(0.05)

    def env(self):
        return self.server_env

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Recording:
    """What the null sink plays, from now on, in a file that grows as it
    plays."""

    def __init__(self):
        fd, self.path = tempfile.mkstemp(suffix=".raw", dir=pulse.dir)
        self.file = os.fdopen(fd, "wb")
        self.process = subprocess.Popen(
            ["parec", "--device=null.monitor", f"--rate={RATE}", "--channels=2", "--format=s16le",
             f"--latency-msec={pulse.recorder_latency}"],
            stdout=self.file, stderr=subprocess.DEVNULL, env=pulse.env())
        started = time.monotonic()
        # The monitor delivers samples once the stream is up: wait for them,
        # then take a frame's time from how much there is.
        while os.path.getsize(self.path) < RATE * FRAME // 50:
            if self.process.poll() is not None or time.monotonic() - started > 10:
                raise RuntimeError("parec recorded nothing")
            time.sleep(0.001)
        self.clock = (time.monotonic(), self.frames())

    def time_of(self, frame):
        """When `frame` was played, by the clock of time.monotonic()."""
        return self.clock[0] + (frame - self.clock[1]) / RATE

    def frames(self):
        return os.path.getsize(self.path) // FRAME

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.file.close()
        with open(self.path, "rb") as raw:
            data = raw.read()
        os.unlink(self.path)
        return array.array("h", data[:len(data) // FRAME * FRAME])


def first_sound(samples, start=0):
    """The first frame at or after `start` louder than silence, or None."""
    for i in range(start * 2, len(samples)):
        if abs(samples[i]) > SILENCE:
            return i // 2
    return None


def start_browser(pulse_address):
    """The engine's browser, playing to `pulse_address` (the test's own sound
    server, or one that is not there). No autoplay settings: the sound
    starts from the key press alone."""
    os.environ["PULSE_SERVER"] = pulse_address
    return browsers.Browser(ENGINE)


def setUpModule():
    global server, address, pulse
    for number in [d * s for s in (1, 10, 100, 1000) for d in range(1, 10)] + [10000, 10001, 10002, 10003]:
        clips[number] = read_clip(number)
    site = os.path.abspath(SITE)
    server, address = browsers.serve(site)
    pulse = PipeWireServer() if SERVER == "pipewire" else PulseServer()


def tearDownModule():
    if pulse:
        pulse.stop()
    if server:
        server.kill()
        server.wait()
    home.cleanup()


# First in the page's <head>: the page's own handing-in of the clips after
# Start is enabled (page.js's keepClipsLater) never runs; counted.
HOLD_KEEPING = """<script>(function () {
    const setTimeout_ = window.setTimeout;
    window.keepingHeld = 0;
    window.setTimeout = function (work, ...rest) {
        if (typeof work === 'function' && work.name === 'keepClipsLater') {
            ++window.keepingHeld;
            return 0;
        }
        return setTimeout_.call(window, work, ...rest);
    };
})();</script>"""


class Page:
    def __init__(self, browser, url=None):
        self.browser = browser
        self.driver = browser.driver
        browser.load(url or address)
        self.wait(10).until(lambda d: self.start_available())

    def wait(self, timeout=20):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.01)

    def element(self, name):
        return self.driver.find_element(By.ID, name)

    def wait_for_reading_end(self, timeout=30):
        """Waits for the reading under way to end: Start says 次へ and Again
        is enabled."""
        self.wait(timeout).until(
            lambda d: self.element("start").text == "次へ" and self.element("again").is_enabled())

    def start_available(self):
        """Start can be pressed: it is enabled, and not waiting for a stop
        to take effect, when it keeps the focus but is unavailable."""
        start = self.element("start")
        return start.is_enabled() and start.get_attribute("aria-disabled") != "true"

    def display(self):
        return self.element("problem").text

    def press(self, key):
        ActionChains(self.driver).send_keys(key).perform()

    def tap(self, name, hold):
        """A tap on the element `name` that rests on it `hold` seconds, as a
        finger's does."""
        chain = ActionChains(self.driver).move_to_element(self.element(name))
        chain.click_and_hold().pause(hold).release().perform()

    def choose_count(self, digits):
        self.driver.execute_script(
            "const s = document.getElementById('digits'); s.selectedIndex = arguments[0];"
            "s.dispatchEvent(new Event('change'));", digits - 1)

    def errors(self):
        return self.browser.errors()


class SoundTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = start_browser(pulse.address)
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.page = Page(self.browser)

    def tearDown(self):
        self.assertEqual(self.page.errors(), [], "the page reported errors")

    def heard(self, recording, order, at):
        """Checks that `recording` holds, from frame `at`, the clips of
        `order` one behind the other and then silence. The output running
        short on a busy machine leaves a hole of silence, or loses a few
        samples: up to MAX_HOLES of those are counted and printed, and the
        rest is checked where the sound resumes. A clip misplaced on the
        context's clock shows at every join it makes; a clip mixed with
        another, or cut, fails at once."""
        if os.environ.get("KAZUNE_SOUND_DUMP"):
            with open(os.environ["KAZUNE_SOUND_DUMP"], "wb") as dump:
                dump.write(repr((order, at)).encode() + b"\n")
                dump.write(recording.tobytes())
        position = at - first_sound(clips[order[0]])
        self.assertGreaterEqual(position, 0, "the reading began before the recording")
        holes = []
        for index, clip in enumerate(order):
            samples = clips[clip]
            frame = 0
            while True:
                mismatch = self.mismatch(recording, position, samples, frame)
                if mismatch is None:
                    break
                where = f"frame {mismatch} of clip {index} ({clip}) of {order}"
                self.assertGreaterEqual(position + mismatch, 0, where)
                self.assertLess((position + mismatch) * 2, len(recording),
                                f"{where}: the recording ends before the reading does")
                resumed = self.resume(recording, position, samples, mismatch)
                self.assertIsNotNone(resumed, f"{where} is {recording[(position + mismatch) * 2]}, not "
                                     f"{samples[mismatch * 2]}: the clip is not heard whole, or is mixed with another")
                shift, resumes, lost = resumed
                # At a join only silence may come between, which a clip
                # that ends quietly cannot tell from a hole.
                gap = recording[(position + mismatch) * 2:(position + mismatch + shift - JOIN_REACH) * 2]
                at_join = (mismatch < JOIN_REACH and index > 0) or (
                    mismatch >= len(samples) // 2 - JOIN_REACH and index < len(order) - 1)
                if at_join:
                    self.assertTrue(shift > 0 and lost == 0 and all(abs(x) <= SILENCE for x in gap),
                                    f"{where}: the clips do not join sample for sample")
                holes.append((shift, lost))
                self.assertLessEqual(len(holes), MAX_HOLES, f"the sound broke off {len(holes)} times: {holes} "
                                     f"(frames later, frames lost)")
                position += shift
                frame = resumes
            position += len(samples) // 2
        after = first_sound(recording, position)
        self.assertIsNone(after, f"sound {after and after - position} frames after the reading's end: "
                          f"a clip taken back was heard")
        if holes:
            print(f"\nthe sound broke off {len(holes)} times (frames later, frames lost): {holes}", file=sys.stderr)

    @staticmethod
    def mismatch(recording, position, samples, frame):
        """The first frame of `samples` from `frame` on that the recording
        does not hold at `position`, or None."""
        for i in range(frame * 2, len(samples)):
            j = position * 2 + i
            if j < 0 or j >= len(recording) or abs(recording[j] - samples[i]) > 1:
                return i // 2
        return None

    @staticmethod
    def resume(recording, position, samples, frame):
        """Where `samples` resume after a hole at `frame`: (how far the
        recording is shifted there, the frame of `samples` it resumes at,
        how many frames before it were lost), or None. The sound is looked for up to a
        second later or a tenth of a second early, resuming up to a tenth of
        a second of the clip later."""
        loud = [i // 2 for i in range(frame * 2, len(samples)) if abs(samples[i]) > 64]
        tried = -RATE
        for start in loud:
            if start > frame + RATE // 10:
                break
            if start < tried + 256:
                continue
            tried = start
            # A probe of sound, which silence cannot match.
            probe = samples[start * 2:start * 2 + 2 * 256]
            for shift in sorted(range(-RATE // 10, RATE), key=abs):
                j = (position + start + shift) * 2
                if shift == 0 or j < 0 or j + len(probe) > len(recording) or abs(recording[j] - probe[0]) > 1:
                    continue
                if all(abs(a - b) <= 1 for a, b in zip(recording[j:j + len(probe)], probe)):
                    return shift, start, start - frame if start != loud[0] else 0
        return None

    def test_reading_heard_clip_by_clip(self):
        # Two digits: opening, closing, the after-number phrases and tens
        # and ones clips, twenty-odd joins.
        # On a context that gives no base latency (Firefox's), the page
        # asks for neither its output latency nor its output stamps: Firefox
        # asks the sound server for them under its audio thread's lock, and
        # so asked while a stream starts it has frozen the tab for good.
        self.driver.execute_script(KEEP_CONTEXT + """
            window.latencyAsked = 0;
            const latency = Object.getOwnPropertyDescriptor(Made.prototype, 'outputLatency');
            if (latency) {
                Object.defineProperty(Made.prototype, 'outputLatency', { get() {
                    if (this.baseLatency === 0)
                        ++window.latencyAsked;
                    return latency.get.call(this);
                } });
            }
            const stamp = Made.prototype.getOutputTimestamp;
            if (stamp) {
                Made.prototype.getOutputTimestamp = function () {
                    if (this.baseLatency === 0)
                        ++window.latencyAsked;
                    return stamp.call(this);
                };
            }""")
        self.page.choose_count(2)
        recording = Recording()
        before = time.monotonic()
        self.page.press(Keys.ENTER)
        after = time.monotonic()
        self.page.wait_for_reading_end()
        time.sleep(0.3)
        samples = recording.stop()
        self.assertNotEqual(self.driver.title, NO_SOUND_TITLE)
        base, asked = self.driver.execute_script("return [window.pageContext.baseLatency, window.latencyAsked]")
        if ENGINE == "firefox":
            self.assertEqual(base, 0)
        self.assertEqual(asked, 0, "the page asked a context with no base latency for its output latency")
        order = reading_order(self.page.display(), 2)
        at = first_sound(samples)
        self.assertIsNotNone(at, "nothing was heard")
        self.heard(samples, order, at)
        # What it takes from the press to the first sample of the opening
        # phrase at the sink (parec's own latency, 5 ms asked, included).
        expected_lead = first_sound(clips[OPENING])
        first = recording.time_of(at - expected_lead)
        print(f"\nfirst sound {(first - after) * 1000:.0f} to {(first - before) * 1000:.0f} ms after the press",
              file=sys.stderr)

    def test_tapped_reading_heard_whole(self):
        # A tap that rests on はじめ, as a finger does: the audio context is
        # made as it comes down, and the reading, started as it lifts, is
        # heard whole from its first sample.
        self.driver.execute_script(KEEP_CONTEXT + """
            document.addEventListener('click', function () {
                window.madeBeforeClick = window.pageContext !== undefined;
            }, true);""")
        self.page.choose_count(1)
        recording = Recording()
        self.page.tap("start", TAP_HOLD)
        self.page.wait_for_reading_end()
        time.sleep(0.3)
        samples = recording.stop()
        self.assertTrue(self.driver.execute_script("return window.madeBeforeClick"),
                        "the context was not made as the finger came down")
        at = first_sound(samples)
        self.assertIsNotNone(at, "nothing was heard")
        self.heard(samples, reading_order(self.page.display(), 1), at)

    def test_reading_pressed_before_the_clips_are_handed_in(self):
        # The page enables Start once the clips are decoded and hands them
        # to the program in tasks of their own afterwards. Here those tasks
        # are held back, in a copy of the page with a script of its own in
        # front: the first press must hand in every clip itself, and its
        # reading is heard whole.
        site = os.path.join(home.name, "held")
        shutil.copytree(SITE, site)
        index = os.path.join(site, "index.html")
        with open(index, encoding="utf-8") as page:
            text = page.read()
        with open(index, "w", encoding="utf-8") as page:
            page.write(text.replace("<head>", "<head>" + HOLD_KEEPING, 1))
        held, held_address = browsers.serve(site)
        try:
            page = Page(self.browser, held_address)
            self.assertGreater(self.driver.execute_script("return window.keepingHeld"), 0,
                               "the page handed its clips in before Start was enabled, or not as held here")
            page.choose_count(1)
            recording = Recording()
            page.press(Keys.ENTER)
            page.wait_for_reading_end()
            time.sleep(0.3)
            samples = recording.stop()
            self.assertNotEqual(self.driver.title, NO_SOUND_TITLE)
            at = first_sound(samples)
            self.assertIsNotNone(at, "nothing was heard")
            self.heard(samples, reading_order(page.display(), 1), at)
            self.assertEqual(page.errors(), [])
        finally:
            held.kill()
            held.wait()
            held.stdout.close()
            shutil.rmtree(site, ignore_errors=True)

    @unittest.skipUnless(ENGINE == "firefox", "only Firefox's contexts give no base latency")
    def test_reading_started_with_the_context(self):
        # On a new context with no base latency (Firefox's), the reading's
        # first clip starts before the context is seen to run, and the clips
        # after it are placed where the audio thread saw it begin. The cases
        # (name, what the page's context adds, tapped or not, whether that
        # place is read):
        # - the page sees the clock late, still at 0 as the finger lifts: the
        #   clip begins well past the context's first frame, and clips placed
        #   from that frame would overlap it;
        # - no worklet loads: the clip is taken to begin on the first frame,
        #   as it does when the context is made in the same press.
        cases = (
            ("clock seen late", """
                get currentTime() { return performance.now() < this.heldUntil ? 0 : super.currentTime; }""",
             True, True),
            ("no worklet", "", False, False),
        )
        for case, held, tap, read in cases:
            with self.subTest(case=case):
                self.page = Page(self.browser)
                self.driver.execute_script("""
                    const Made = AudioContext;
                    window.AudioContext = class extends Made {
                        constructor(options) { super(options); this.heldUntil = performance.now() + 200; }
                        %s
                    };
                    if (arguments[0])
                        AudioWorklet.prototype.addModule = () => Promise.reject(new Error('refused'));""" % held
                    + KEEP_STARTS,
                    not read)
                self.page.choose_count(1)
                recording = Recording()
                if tap:
                    self.page.tap("start", TAP_HOLD)
                else:
                    self.page.press(Keys.ENTER)
                self.page.wait_for_reading_end()
                time.sleep(0.3)
                samples = recording.stop()
                starts = self.driver.execute_script("return window.startsSeen")
                if read:
                    self.assertEqual(len(starts), 1, "the first clip's start was not read")
                    self.assertGreater(starts[0], 0, "the clock was seen late, yet the first clip began at once")
                else:
                    self.assertEqual(starts, [])
                at = first_sound(samples)
                self.assertIsNotNone(at, "nothing was heard")
                self.heard(samples, reading_order(self.page.display(), 1), at)

    @unittest.skipUnless(ENGINE == "firefox", "only Firefox's contexts give no base latency")
    def test_reading_placed_from_where_its_first_clip_began(self):
        # On a running context with no base latency (Firefox's), a busy
        # machine's audio thread may take a reading's first clip late, and
        # play it late, from its first frame: the clips after it are placed
        # from where it did begin, read there, not from where it was asked
        # to. The page's second reading here begins 768 frames later than
        # it asks, with whatever it starts at the same time.
        self.driver.execute_script(KEEP_CONTEXT + KEEP_STARTS)
        self.page.choose_count(1)
        self.page.press(Keys.ENTER)
        self.page.wait_for_reading_end()
        self.driver.execute_script("""
            window.startsSeen = [];
            const late = 768 / window.pageContext.sampleRate;
            const start = AudioBufferSourceNode.prototype.start;
            let first;
            AudioBufferSourceNode.prototype.start = function (when, ...rest) {
                if (first === undefined && when > 0)
                    first = when;
                return start.call(this, when === first ? when + late : when, ...rest);
            };""")
        recording = Recording()
        self.page.tap("again", TAP_HOLD)
        self.page.wait_for_reading_end()
        time.sleep(0.3)
        samples = recording.stop()
        self.assertEqual(len(self.driver.execute_script("return window.startsSeen")), 1,
                         "the first clip's start was not read")
        at = first_sound(samples)
        self.assertIsNotNone(at, "nothing was heard")
        self.heard(samples, reading_order(self.page.display(), 1), at)

    def test_reading_at_another_rate(self):
        # A browser that gives the page a context at 48 kHz, though asked
        # for the clips' 44.1, as an iPad does: the reading is played
        # resampled, not refused. Resampled twice on the way to the sink,
        # its samples no longer match the clips', but each clip is found
        # where it belongs, within a few frames: the joins hold.
        self.driver.execute_script(
            "const Made = AudioContext; window.AudioContext = class extends Made {"
            " constructor(options) { super(Object.assign({}, options, { sampleRate: 48000 }));"
            " window.madeRate = this.sampleRate; } }")
        self.page.choose_count(1)
        recording = Recording()
        self.page.press(Keys.ENTER)
        self.page.wait_for_reading_end()
        time.sleep(0.3)
        heard = recording.stop()[0::2]
        self.assertEqual(self.driver.execute_script("return window.madeRate"), 48000)
        self.assertNotEqual(self.driver.title, NO_SOUND_TITLE)
        order = reading_order(self.page.display(), 1)
        loud = [i for i, x in enumerate(heard) if abs(x) > 64]
        self.assertTrue(loud, "nothing was heard")
        opening = clips[order[0]][0::2]
        position = loud[0] - next(i for i, x in enumerate(opening) if abs(x) > 64)
        # The resampled onset may come with a few stray samples ahead of it:
        # the opening is looked for further around.
        position += round(self.found_at(heard, position, opening, reach=2000))
        offsets = []
        for clip in order:
            samples = clips[clip][0::2]
            offsets.append(self.found_at(heard, position, samples))
            position += len(samples)
        # The resampler's delay moves them all alike. Where a clip is found
        # in sound resampled twice is itself a few frames uncertain (up to
        # 4 seen); a clip misplaced on the clock is off by its error.
        self.assertLessEqual(max(offsets) - min(offsets), 6,
                             f"the clips of {order} are heard this many frames off: {offsets}")

    @staticmethod
    def found_at(heard, position, samples, reach=100, length=256):
        """How many frames from `position` the loudest stretch of `samples`
        is heard, to a fraction of a frame: where it correlates best, within
        `reach` frames."""
        k = max(range(0, len(samples) - length, length // 2),
                key=lambda i: sum(abs(x) for x in samples[i:i + length]))
        probe = samples[k:k + length]
        start = position + k - reach
        scores = [sum(x * y for x, y in zip(heard[start + j:start + j + length], probe))
                  for j in range(2 * reach + 1)]
        j = max(range(len(scores)), key=scores.__getitem__)
        if 0 < j < len(scores) - 1:
            a, b, c = scores[j - 1], scores[j], scores[j + 1]
            if a - 2 * b + c:
                return j - reach + 0.5 * (a - c) / (a - 2 * b + c)
        return j - reach

    def stop_reading(self, target):
        """Starts a reading and presses Escape once the sink has played
        `target(lengths)` frames of it, `lengths` being its clips' frames;
        checks Start while the stop takes effect. The recording, the
        reading's order and its clips' lengths, once the stop has taken
        effect."""
        self.page.wait().until(lambda d: self.page.start_available())
        recording = Recording()
        self.page.press(Keys.ENTER)
        self.page.wait().until(lambda d: PROBLEM.match(self.page.display()))
        order = reading_order(self.page.display(), len(PROBLEM.match(self.page.display()).group(1)))
        lengths = [len(clips[clip]) // 2 for clip in order]
        lead = first_sound(clips[order[0]])
        # Wait until the sink has played that far.
        at = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            frames = recording.frames()
            if at is None:
                with open(recording.path, "rb") as raw:
                    at = first_sound(array.array("h", raw.read(frames * FRAME)))
            if at is not None and frames >= at - lead + target(lengths):
                break
            time.sleep(0.002)
        self.page.press(Keys.ESCAPE)
        # Until the stop takes effect, Start keeps the focus, is
        # unavailable, and a click on it is not taken: checked and clicked
        # in one task of the page's, before the stop can take effect in
        # between.
        caption, focused, unavailable = self.page.driver.execute_script(
            "const s = document.getElementById('start');"
            "const was = [s.textContent, document.activeElement === s, s.getAttribute('aria-disabled')];"
            "if (was[0] === '中止') s.click();"
            "return was;")
        if caption == "中止":
            self.assertEqual((focused, unavailable), (True, "true"), "Start while a stop takes effect")
        self.page.wait().until(lambda d: self.page.element("start").text == "次へ")
        self.assertTrue(self.page.start_available())
        self.assertFalse(self.page.element("again").is_enabled())
        time.sleep(0.4)
        samples = recording.stop()
        self.assertIsNotNone(at, "nothing was heard")
        return samples, order, lengths

    def test_stop_ends_at_the_clip_under_way(self):
        # (clip of the reading to stop in, how far into it to press). The
        # press is timed by the recording: one that comes up to 100 ms late
        # (PipeWire's) has the stops in the opening (1.6 s), where no lag
        # reaches its stop point.
        stops = ((0, 0.2), (0, 0.5)) if pulse.recorder_latency > 10 else ((0, 0.5), (1, 0.1), (2, 0.3))
        for index, fraction in stops:
            with self.subTest(clip=index, fraction=fraction):
                samples, order, lengths = self.stop_reading(
                    lambda lengths: sum(lengths[:index]) + int(lengths[index] * fraction))
                self.heard(samples, order[:index + 1], first_sound(samples))

    def test_stop_near_a_clips_end_never_cuts_the_next(self):
        # Escape at a range of times before the opening's end, across where
        # each engine's stop window ends: the reading ends with the opening,
        # or, for a stop too late for it, with the clip after (or later,
        # where the press itself came late), every clip heard whole. A
        # take-back that came too late cuts the next clip short.
        outcomes = []
        ended = {}
        for before in (0.13, 0.11, 0.1, 0.09, 0.08, 0.07, 0.06, 0.05, 0.04, 0.02):
            with self.subTest(before=before):
                samples, order, lengths = self.stop_reading(lambda lengths: lengths[0] - int(before * RATE))
                at = first_sound(samples)
                start = at - first_sound(clips[order[0]])
                heard = 1
                while heard < len(order) and first_sound(samples, start + sum(lengths[:heard])) is not None:
                    heard += 1
                outcomes.append(f"{before * 1000:.0f} ms: {heard}")
                ended[before] = heard
                self.heard(samples, order[:heard], at)
        print(f"\nclips heard after Escape the time given before the opening's end: {', '.join(outcomes)}",
              file=sys.stderr)
        # Firefox's stop window is what its audio thread takes (gate.js):
        # some 35 to 40 ms over a PulseAudio. Taken back from the page
        # instead, with two steps of its clock to spare, it was 85 to 90.
        if ENGINE == "firefox" and SERVER == "pulseaudio":
            self.assertIn(1, (ended[0.07], ended[0.06]), "a stop 60 to 70 ms before the opening's end went on")


# WebKitGTK with no sound server plays to an output of nothing whose clock
# runs, which a page cannot tell from a real one.
@unittest.skipIf(ENGINE == "webkit", "WebKitGTK plays to an output of nothing")
@unittest.skipIf(SERVER == "pipewire", "no sound server is no sound server, whichever the machine has")
class NoSoundServerTest(unittest.TestCase):
    def test_drill_goes_on_without_sound(self):
        browser = start_browser(f"unix:{home.name}/no-such-server")
        driver = browser.driver
        try:
            page = Page(browser)
            page.press(Keys.ENTER)
            page.wait_for_reading_end(10)
            self.assertEqual(driver.title, NO_SOUND_TITLE)
            first = page.display()
            self.assertRegex(first, PROBLEM)
            # The drill goes on: Again reads the same problem, Start makes
            # the next one, each without sound.
            time.sleep(1.05 - time.time() % 1.0)
            page.press(Keys.ENTER)
            page.wait(10).until(lambda d: page.display() != first and page.element("again").is_enabled())
            self.assertRegex(page.display(), PROBLEM)
            self.assertEqual(driver.title, NO_SOUND_TITLE)
            self.assertEqual(page.errors(), [])
        finally:
            browser.close()


if __name__ == "__main__":
    unittest.main()
