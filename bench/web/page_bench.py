"""The browser page's figures in Chromium, Firefox ESR and WebKitGTK, in one
run, printed as one table beside the goals; nothing here passes or fails.
    /usr/bin/python3 bench/web/page_bench.py SITE_FOLDER VOICE_FOLDER [ROUNDS [ENGINE...]]
SITE_FOLDER is a page build's web/site, VOICE_FOLDER res/voice; ROUNDS (5)
the start-up rounds of each page in each engine. Each browser is driven as
tests/web/browsers.py drives it and plays to a null sink of a PulseAudio of
the bench's own, recorded as tests/web/sound_test.py records it; the page is
served by a server of the bench's own on http://localhost (the service
worker needs it), which counts the bytes it sends. Run it alone: it
measures against the clock.

In each engine:
- joins: the silence at each join between clips, in samples (frames at
  44.1 kHz), of whole readings: five of one digit, each the first on a new
  audio context (a page loaded again), and two of four digits after them.
  Each clip is found in the recording by 256 loud frames near its start
  (past its first 1024) and its last 256 loud ones, matched sample for
  sample (within 4 steps: the browsers' float mixing), so a join is
  resolved to the sample, and a hole inside a clip is told from its joins
  (holes are counted apart). A reading whose opening clip does not begin
  as the clip does (a stream faded in) is counted, with how far the fade
  reaches.
- first sound: from the key press to the opening clip's first sample at the
  sink, on a new context (the readings above) and on one already running
  (every later press), and on a new context from a tap on はじめ that rests
  on it 80 ms (five more readings, each on a new page), from its click as
  the finger lifts. The press is the keydown event's (or the click's) time
  stamp on the page's own clock (performance.now()), put on the bench's
  monotonic clock
  over the quickest of five WebDriver calls (half its length is the ±
  printed); the sink's time of a frame is the lower envelope of when the
  recording held it, polled every millisecond or so (the sink plays on the
  same monotonic clock). The null sink renders up to one block (the 5 ms
  the recorder asks for) ahead of its clock, so a figure is good to about
  5 ms, and one of a few milliseconds may come out just below zero.
- the stop window: Escape pressed at a range of times before the opening
  clip's end, each on its own reading, timed as the press above; the
  window is how long before the clip's end the latest Escape came that
  still ended the reading with the clip (nothing of the next one heard),
  with the nearest Escape that went on beside it.
- output latency: the page's own AudioContext's baseLatency + outputLatency
  while it plays (the context is kept as the page makes it, by a subclass
  of AudioContext put in place before the first press); Firefox's
  outputLatency, which can freeze it, is read once, after its readings.
- bytes: all the server sent (headers included), on a first visit in a new
  profile (the page, the service worker's own copy of every file, until the
  network has been quiet for a second) and on a later visit in the same
  browser; whether the service worker answered it.
- start-up: from the navigation (the page's time origin) to Start enabled
  with the clips decoded (the page hands them to the program after that,
  and a press hands in any left), on the page's own clock (a
  MutationObserver that the server puts first in the page's <head>,
  350-odd bytes left out of the count above), beside a bare page written
  here that fetches and decodes the same forty clips (each a FLAC file of
  its own, encoded as the page's are) and then enables a button, observed
  the same way.
  ROUNDS rounds, the two pages in turns, each on a first visit in a new
  browser and on two later visits in it; medians. A new browser first
  loads a blank page and rests a second, as a pupil's has started before
  they go to the page: a visit made at once was timed alongside the
  browser's own start, which took Chromium's first visits of either page
  anywhere from 110 to 360 ms (against 85 to 180 ms after the rest)."""
import functools
import http.server
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))
if len(sys.argv) < 3:
    sys.exit(__doc__)
SITE, VOICE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
ENGINE_NAMES = {"chromium": "Chromium", "firefox": "Firefox ESR", "webkit": "WebKitGTK"}
ENGINES = sys.argv[4:] or list(ENGINE_NAMES)
# sound_test.py takes its folders and engine from the command line as it
# loads; the engine is set again for each browser below.
sys.argv[1:] = [SITE, VOICE, ENGINES[0]]
import browsers  # noqa: E402
import sound_test as s  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

RATE = s.RATE
COLD_READINGS = 5
WARM_READINGS = 2
LATER_VISITS = 2
# Escape this long before the opening clip's end, s; then more between the
# latest that stopped and the earliest that went on.
STOP_TARGETS = (0.50, 0.40, 0.32, 0.26, 0.21, 0.17, 0.14, 0.11, 0.08, 0.05, 0.02)
STOP_REFINE = 4
PROBE = 256  # frames
# Probes are taken where a clip is loud, past its first 1024 frames: a
# stream that starts may fade in (WebKitGTK's GStreamer does).
LOUD = 1000
INTO = 1024
TOLERANCE = 4
SHIFTS = sorted(range(-RATE // 10, RATE + 1), key=abs)
QUIET = 1.0  # s without a request: the visit is over
SETTLE = 1.0  # s a new browser rests on a blank page before the first visit

# First in each page's <head>: when Start is first enabled, on the page's
# own clock.
OBSERVER = b"""<script>(function () {
    new MutationObserver(function () {
        const start = document.getElementById('start');
        if (start && !start.disabled && window.benchReady === undefined)
            window.benchReady = performance.now();
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
})();</script>
"""

BARE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bare</title>
{observer}</head>
<body><button id="start" type="button" disabled>start</button>
<script>
const decoder = new OfflineAudioContext(2, 1, 44100);
Promise.all({clips}.map(function (clip) {{
    return fetch('voice/' + clip + '.flac')
        .then(function (response) {{ return response.arrayBuffer(); }})
        .then(function (bytes) {{ return decoder.decodeAudioData(bytes); }});
}})).then(function () {{ document.getElementById('start').disabled = false; }});
</script></body></html>
"""

# In the page before its first press: the page's audio context, as it makes
# it, and the time stamps of the keys it sees.
HOOK = """
if (!window.benchKeys) {
    const Base = window.AudioContext;
    window.AudioContext = class extends Base {
        constructor(options) { super(options); window.benchContext = this; }
    };
    document.addEventListener('keydown', function (e) { window.benchKeys[e.key] = e.timeStamp; }, true);
    document.addEventListener('click', function (e) { window.benchKeys.click = e.timeStamp; }, true);
}
window.benchKeys = {};
"""


class Requests:
    """What the bench's server sent: per request, its line, status and
    bytes; and when it last had one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = []
        self.last = time.monotonic()

    def clear(self):
        with self.lock:
            self.sent = []

    def add(self, entry):
        with self.lock:
            self.sent.append(entry)
            self.last = time.monotonic()

    def touch(self):
        with self.lock:
            self.last = time.monotonic()

    def snapshot(self):
        with self.lock:
            return list(self.sent)

    def wait_quiet(self, quiet=QUIET, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                if time.monotonic() - self.last >= quiet:
                    return
            time.sleep(0.05)


requests = Requests()


class CountingWriter:
    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def write(self, data):
        self.raw.write(data)
        self.count += len(data)
        return len(data)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class CountingHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the bench's folder, one request a connection (HTTP/1.0), and
    counts every byte it writes."""

    def setup(self):
        super().setup()
        requests.touch()
        self.wfile = CountingWriter(self.wfile)
        self.status = None

    def log_request(self, code="-", size="-"):
        self.status = code

    def log_message(self, *args):
        pass

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        if self.status is not None:
            path = self.path if hasattr(self, "path") else "?"
            requests.add((path, int(self.status), self.wfile.count))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a browser that drops a connection


class Server6(Server):
    address_family = socket.AF_INET6


def serve(root):
    """The server on 127.0.0.1 and, where there is one, ::1, on one port:
    a browser may try either for localhost."""
    handler = functools.partial(CountingHandler, directory=root)
    servers = [Server(("127.0.0.1", 0), handler)]
    try:
        servers.append(Server6(("::1", servers[0].server_address[1]), handler))
    except OSError:
        pass
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return servers, servers[0].server_address[1]


def packed_runs(path):
    """The runs of a clips' file (web/pack_clips.py), in order: each its
    FLAC file's bytes and its clips' numbers."""
    runs = []
    with open(path, "rb") as packed:
        for word in packed.readline().decode("ascii").split()[2:]:
            size, items = word.split("=")
            runs.append((packed.read(int(size)), [int(item.split(":")[0]) for item in items.split(",")]))
    return runs


def prepare(root):
    """The site under root/site/ with the observer in index.html, and the
    bare page in root/bare/."""
    site = os.path.join(root, "site")
    os.mkdir(site)
    for folder, _, files in os.walk(SITE):
        target = os.path.join(site, os.path.relpath(folder, SITE))
        os.makedirs(target, exist_ok=True)
        for name in files:
            with open(os.path.join(folder, name), "rb") as source:
                data = source.read()
            if folder == SITE and name == "index.html":
                data = data.replace(b"<head>", b"<head>\n" + OBSERVER, 1)
            with open(os.path.join(target, name), "wb") as copy:
                copy.write(data)
    # The bare page fetches each clip as a file of its own: each of the
    # clips in the page's voice.bin, encoded as the page's are
    # (pack_clips.py, with a run for each clip).
    os.makedirs(os.path.join(root, "bare", "voice"))
    clips = [clip for _, run in packed_runs(os.path.join(SITE, "voice.bin")) for clip in run]
    single = os.path.join(root, "single.bin")
    subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "web", "pack_clips.py"), single, "flac",
                    str(len(clips))] + [f"{clip}={os.path.join(VOICE, f'{clip}.wav')}" for clip in clips], check=True)
    for data, (clip,) in packed_runs(single):
        with open(os.path.join(root, "bare", "voice", f"{clip}.flac"), "wb") as flac:
            flac.write(data)
    os.remove(single)
    with open(os.path.join(root, "bare", "index.html"), "w") as page:
        page.write(BARE_PAGE.format(observer=OBSERVER.decode(), clips=clips))
    return len(clips)


def page_bytes(sent):
    """What the server sent, less the observer it put into the page."""
    pages = sum(1 for path, status, _ in sent if status == 200 and path.split("?")[0] in ("/site/", "/site/index.html"))
    return sum(count for _, _, count in sent) - pages * (len(OBSERVER) + 1)


# The sound.
class Listener:
    """A recording of the sink, with the sink's clock put on the bench's:
    the lower envelope of when the recording held each frame."""

    def __init__(self):
        self.recording = s.Recording()
        self.offset = None
        self.scanned = 0
        self.at = None
        end = time.monotonic() + 0.1
        while time.monotonic() < end:
            self.poll()
            time.sleep(0.0005)

    def poll(self):
        frames = self.recording.frames()
        now = time.monotonic()
        offset = now - frames / RATE
        if self.offset is None or offset < self.offset:
            self.offset = offset
        return frames

    def time_of(self, frame):
        return self.offset + frame / RATE

    def first_sound(self):
        """The recording's first sound so far, read on from where the last
        call left off."""
        if self.at is None:
            frames = self.poll()
            with open(self.recording.path, "rb") as raw:
                raw.seek(self.scanned * s.FRAME)
                chunk = s.array.array("h", raw.read((frames - self.scanned) * s.FRAME))
            at = s.first_sound(chunk)
            if at is not None:
                self.at = self.scanned + at
            self.scanned += len(chunk) // 2
        return self.at

    def stop(self):
        return self.recording.stop()


probes = {}


def probe_of(clip):
    """Where a clip's first and last PROBE loud frames start."""
    if clip not in probes:
        samples = s.clips[clip]
        loud = [i // 2 for i in range(len(samples)) if abs(samples[i]) > LOUD]
        head = next(i for i in loud if i >= min(INTO, len(samples) // 8))
        tail = max(head, min(loud[-1], len(samples) // 2 - PROBE))
        probes[clip] = head, tail
    return probes[clip]


def find(recording, clip, frame, at):
    """How far from `at` the recording holds `clip` from its `frame` on,
    PROBE frames of it; None if nowhere from 0.1 s early to 1 s late."""
    probe = s.clips[clip][frame * 2:(frame + PROBE) * 2]
    first = probe[0]
    for shift in SHIFTS:
        j = (at + shift) * 2
        if j < 0 or j + len(probe) > len(recording) or abs(recording[j] - first) > TOLERANCE:
            continue
        if all(abs(a - b) <= TOLERANCE for a, b in zip(recording[j:j + len(probe)], probe)):
            return shift
    return None


def trace(recording, order, at):
    """Where each clip of `order` lies in the recording, the first put
    near `at`: (the joins' silences in frames, holes inside clips, the
    opening's first frame and the last clip's end); None for what could not
    be found."""
    joins, holes = [], 0
    start = end = None
    expected = at - s.first_sound(s.clips[order[0]])
    for index, clip in enumerate(order):
        head, tail = probe_of(clip)
        shift = find(recording, clip, head, expected + head)
        if shift is None:
            return joins, holes, start, None
        position = expected + shift
        if index == 0:
            start = position
        else:
            joins.append(position - expected)
        later = find(recording, clip, tail, position + tail)
        if later is None:
            return joins, holes, start, None
        holes += later != 0
        end = position + later + len(s.clips[clip]) // 2
        expected = end
    return joins, holes, start, end


def page_clock(page):
    """The bench's monotonic time at the page's performance.now() 0, and
    how far off it may be: the quickest of five calls."""
    best = None
    for _ in range(5):
        before = time.monotonic()
        now = page.driver.execute_script("return performance.now()")
        after = time.monotonic()
        if best is None or after - before < best[1] * 2:
            best = ((before + after) / 2 - now / 1000, (after - before) / 2)
    return best


def reading(page, escape_before_end=None, tap=False):
    """One reading from Enter, or with `tap` from a tap on はじめ (timed from
    its click, as the finger lifts); with `escape_before_end`, Escape that
    long before the opening clip's end. A dict of what was measured, or None
    if nothing was heard."""
    page.wait().until(lambda d: page.start_available())
    page.driver.execute_script(HOOK)
    listener = Listener()
    if tap:
        page.tap("start", s.TAP_HOLD)
    else:
        page.press(Keys.ENTER)
    lead = s.first_sound(s.clips[s.OPENING])
    opening = len(s.clips[s.OPENING]) // 2
    escaped = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        at = listener.first_sound()
        if at is not None and escape_before_end is None:
            break
        if at is not None and listener.time_of(at - lead + opening) - time.monotonic() <= escape_before_end:
            page.press(Keys.ESCAPE)
            escaped = True
            break
        time.sleep(0.001)
    page.wait(40).until(lambda d: page.element("start").text == "次へ")
    # Firefox's (base latency 0) is read once, at the end: see sound().
    latency = page.driver.execute_script(
        "const c = window.benchContext;"
        "return c ? [c.baseLatency, c.baseLatency === 0 ? null : c.outputLatency, c.sampleRate] : null")
    keys = page.driver.execute_script("return window.benchKeys")
    origin, spread = page_clock(page)
    display = page.display()
    time.sleep(0.4)
    samples = listener.stop()
    at = s.first_sound(samples)
    press = "click" if tap else "Enter"
    if at is None or press not in keys:
        return None
    pressed = origin + keys[press] / 1000
    result = {"latency": latency, "spread": spread}
    if escaped:
        joins, holes, start, end = trace(samples, [s.OPENING], at)
        if end is None:
            return None
        result["before_end"] = listener.time_of(end) - (origin + keys["Escape"] / 1000)
        result["stopped"] = s.first_sound(samples, end + 16) is None
    else:
        digits = len(s.PROBLEM.match(display).group(1))
        joins, holes, start, end = trace(samples, s.reading_order(display, digits), at)
        result["joins"] = joins
        result["holes"] = holes
        result["lost"] = end is None
    if start is None:
        return None
    result["first"] = listener.time_of(start) - pressed
    # How far into the opening the recording is not the clip (a fade-in).
    opening_samples = s.clips[s.OPENING]
    result["faded"] = max((i // 2 + 1 for i in range(0, min(len(opening_samples), 2 * RATE // 5))
                           if abs(samples[start * 2 + i] - opening_samples[i]) > TOLERANCE), default=0)
    return result


def new_page(browser, digits):
    page = s.Page(browser)
    page.choose_count(digits)
    return page


def sound(engine, figures):
    s.ENGINE = engine
    browser = s.start_browser(s.pulse.address)
    try:
        cold, taps, warm, stops, joins, latencies, faded = [], [], [], [], [], [], []
        holes = lost = silent = 0

        odd = []  # joins not 0: (reading, join, frames)

        def take(result, firsts):
            nonlocal holes, lost, silent
            if result is None:
                silent += 1
                return
            firsts.append(result["first"])
            faded.append(result["faded"])
            if result["latency"]:
                latencies.append(result["latency"])
            if "joins" in result:
                joins.extend(result["joins"])
                kind = "running" if firsts is warm else "new context"
                odd.extend((f"{kind} {len(firsts)}", i + 1, j) for i, j in enumerate(result["joins"]) if j)
                holes += result["holes"]
                lost += result["lost"]
            if "stopped" in result:
                stops.append((result["before_end"], result["stopped"]))

        for tap, firsts in ((False, cold), (True, taps)):
            for _ in range(COLD_READINGS):
                page = new_page(browser, 1)
                take(reading(page, tap=tap), firsts)
        page.choose_count(4)
        for _ in range(WARM_READINGS):
            take(reading(page), warm)
        targets = list(STOP_TARGETS)
        # How much later than asked each Escape came (the driver's time to
        # press it), for the targets of the second round.
        lags = []
        for round in range(2):
            for target in targets:
                count = len(stops)
                take(reading(page, target + (statistics.median(lags) if lags else 0)), warm)
                if len(stops) > count and round == 0:
                    lags.append(target - stops[-1][0])
            stopped = [d for d, there in stops if there]
            went = [d for d, there in stops if not there and (not stopped or d < min(stopped))]
            if not stopped or round:
                break
            low = max(went) if went else min(stopped) - 0.03
            high = min(stopped)
            targets = [high - (high - low) * (i + 1) / (STOP_REFINE + 1) for i in range(STOP_REFINE)]
        errors = page.errors()
        # Firefox asks the sound server for outputLatency under its audio
        # thread's lock, and asked while it plays it has frozen for good:
        # it is asked once, as the last thing this browser does.
        if any(l[1] is None for l in latencies):
            try:
                reported = page.driver.execute_script("return window.benchContext.outputLatency")
            except browsers.Hung:
                print(f"{engine} stopped answering when asked for its output latency", file=sys.stderr)
                reported = None
            latencies = [[base, reported if output is None else output, rate] for base, output, rate in latencies]
        figures.update(cold=cold, taps=taps, warm=warm, stops=stops, joins=joins, latencies=latencies, faded=faded,
                       holes=holes, lost=lost, silent=silent, odd=odd, errors=errors)
    finally:
        browser.close()


# The visits.
def visit(browser, url):
    """Goes to `url`; the page's time to Start enabled, s."""
    browser.driver.get(url)
    ready = WebDriverWait(browser.driver, 60, poll_frequency=0.02).until(
        lambda d: d.execute_script("return window.benchReady"))
    return ready / 1000


def controlled(browser):
    return browser.driver.execute_script(
        "return !!(navigator.serviceWorker && navigator.serviceWorker.controller)")


def worker_ready(browser):
    return browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "if (!navigator.serviceWorker) { done(false); return; }"
        "setTimeout(function () { done(false); }, 15000);"
        "navigator.serviceWorker.ready.then(function () { done(true); });")


def settle(browser):
    """Lets a new browser finish starting: a blank page loaded, then a
    rest."""
    browser.driver.get("about:blank")
    time.sleep(SETTLE)


def fresh_browser(engine):
    os.environ["PULSE_SERVER"] = s.pulse.address
    try:
        return browsers.Browser(engine)
    except (RuntimeError, WebDriverException):
        return browsers.Browser(engine)


def visits(engine, base, figures):
    startup = {"kazune": ([], []), "bare": ([], [])}
    first_bytes, later_bytes, bare_bytes, worker, answered, later_requests = [], [], [], [], [], []
    for round in range(ROUNDS):
        for name in ("kazune", "bare") if round % 2 == 0 else ("bare", "kazune"):
            url = base + ("site/" if name == "kazune" else "bare/")
            browser = fresh_browser(engine)
            try:
                settle(browser)
                requests.wait_quiet(0.2)
                requests.clear()
                startup[name][0].append(visit(browser, url))
                if name == "kazune":
                    worker.append(worker_ready(browser))
                requests.wait_quiet()
                (first_bytes if name == "kazune" else bare_bytes).append(page_bytes(requests.snapshot()))
                for _ in range(LATER_VISITS):
                    requests.clear()
                    startup[name][1].append(visit(browser, url))
                    requests.wait_quiet()
                    if name == "kazune":
                        sent = requests.snapshot()
                        later_bytes.append(page_bytes(sent))
                        later_requests.extend(f"{path} {status}" for path, status, _ in sent)
                        answered.append(controlled(browser))
            finally:
                browser.close()
    figures.update(startup=startup, first_bytes=first_bytes, later_bytes=later_bytes, bare_bytes=bare_bytes,
                   worker=worker, answered=answered, later_requests=sorted(set(later_requests)))


# The table.
def ms(value):
    return f"{value * 1000:.0f}"


def spread_of(values):
    return f"{ms(statistics.median(values))} ({ms(min(values))}–{ms(max(values))}) ms" if values else "–"


def latency_of(f):
    if not f.get("latencies"):
        return None, "–"
    base = statistics.median(l[0] or 0 for l in f["latencies"])
    output = statistics.median(l[1] or 0 for l in f["latencies"])
    return base + output, f"{ms(base + output)} ms ({ms(base)} + {ms(output)})"


def stop_of(f):
    stopped = [d for d, there in f.get("stops", []) if there]
    if not stopped:
        return None, "never stopped there"
    window = min(stopped)
    went = [d for d, there in f["stops"] if not there and d < window]
    crossed = sum(1 for d, there in f["stops"] if not there and d > window)
    text = f"{ms(window)} ms"
    if went:
        text += f" (went on at {ms(max(went))})"
    if crossed:
        text += f", {crossed} went on earlier"
    return window, text


def mb(values):
    if not values:
        return "–"
    low, high = min(values), max(values)
    return f"{low / 1e6:.3f} MB" if low == high else f"{low / 1e6:.3f}–{high / 1e6:.3f} MB"


def later_of(values):
    if not values:
        return "–"
    return f"{max(values)} bytes" if min(values) == max(values) else f"{min(values)}–{max(values)} bytes"


def ratio_of(f, which):
    kazune, bare = f["startup"]["kazune"][which], f["startup"]["bare"][which]
    if not kazune or not bare:
        return "–"
    k, b = statistics.median(kazune), statistics.median(bare)
    return f"{ms(k)} / {ms(b)} ms: {k / b:.2f}"


def table(results):
    engines = [e for e in ENGINES if e in results]
    rows = []

    def row(what, goal, cell):
        cells = []
        for engine in engines:
            try:
                cells.append(cell(results[engine]))
            except (KeyError, ValueError, statistics.StatisticsError):
                cells.append("–")
        rows.append(f"| {what} | " + " | ".join(cells) + f" | {goal} |")

    def joins(f):
        j = f["joins"]
        text = f"{statistics.median(j):.0f} / {max(j)} ({len(j)} joins"
        if min(j) < 0:
            text += f", overlap {-min(j)}"
        return text + ")"

    row("joins: silence, median / max, samples", "0 at every join", joins)
    row("holes inside clips / readings not followed to the end", "", lambda f: f"{f['holes']} / {f['lost']}")
    row("readings whose opening begins faded in: how many, longest", "",
        lambda f: f"{sum(1 for x in f['faded'] if x)} of {len(f['faded'])}, {ms(max(f['faded']) / RATE)} ms")
    row("output latency (base + output)", "", lambda f: latency_of(f)[1])

    def against(value, f):
        latency = latency_of(f)[0]
        if value is None or latency is None:
            return ""
        return f"; latency {'+' if value >= latency else '−'} {ms(abs(value - latency))} ms"

    row("first sound, new context, median (min–max)", "latency + 20 ms",
        lambda f: spread_of(f["cold"]) + against(statistics.median(f["cold"]), f))
    row(f"first sound, new context, tapped ({s.TAP_HOLD * 1000:.0f} ms held), from the click", "latency + 20 ms",
        lambda f: spread_of(f["taps"]) + against(statistics.median(f["taps"]), f))
    row("first sound, later presses, median (min–max)", "latency + 20 ms",
        lambda f: spread_of(f["warm"]) + against(statistics.median(f["warm"]), f))
    row("stop window: latest Escape that stopped", "latency + 20 ms",
        lambda f: stop_of(f)[1] + against(stop_of(f)[0], f))
    row("first visit, bytes sent", "at most 1.5 MB", lambda f: mb(f["first_bytes"]))
    row("later visit, bytes sent (service worker answered)", "0 bytes",
        lambda f: f"{later_of(f['later_bytes'])} ({sum(f['answered'])} of {len(f['answered'])})")
    row("start-up, first visit: page / bare, median: ratio", "at most 1.2", lambda f: ratio_of(f, 0))
    row("start-up, later visit: page / bare, median: ratio", "at most 1.2", lambda f: ratio_of(f, 1))
    header = "| | " + " | ".join(ENGINE_NAMES[e] for e in engines) + " | goal |"
    return "\n".join([header, "|---" * (len(engines) + 2) + "|"] + rows)


def main():
    root = tempfile.mkdtemp(prefix="kazune-bench-")
    clips = prepare(root)
    servers, port = serve(root)
    base = f"http://localhost:{port}/"
    s.address = base + "site/"
    for number in [d * t for t in (1, 10, 100, 1000) for d in range(1, 10)] + [10000, 10001, 10002, 10003]:
        s.clips[number] = s.read_clip(number)
    s.pulse = s.PulseServer()
    results = {}
    try:
        print(f"{os.cpu_count()} processors; load average before: {open('/proc/loadavg').read().split()[:3]}")
        for engine in ENGINES:
            figures = results[engine] = {}
            began = time.monotonic()
            for part in (lambda: sound(engine, figures), lambda: visits(engine, base, figures)):
                try:
                    part()
                except Exception as failure:  # one engine's failure leaves the others' figures
                    print(f"{engine}: {type(failure).__name__}: {failure}", file=sys.stderr)
            f = figures
            print(f"\n{ENGINE_NAMES[engine]} ({time.monotonic() - began:.0f} s)")
            if "stops" in f:
                print("  Escape before the opening's end, ms: " + ", ".join(
                    f"{ms(d)} {'stopped' if there else 'went on'}" for d, there in sorted(f["stops"], reverse=True)))
                print(f"  first sound, new context, ms: {', '.join(ms(x) for x in f['cold'])}; tapped: "
                      f"{', '.join(ms(x) for x in f['taps'])}")
                print(f"  joins not 0 (reading, join, frames): {f['odd'] or 'none'}")
                print(f"  readings with nothing heard: {f['silent']}; page errors: {f['errors']}")
                latencies = sorted(set((round(l[0] or 0, 4), round(l[1] or 0, 4), l[2]) for l in f["latencies"]))
                print(f"  (baseLatency, outputLatency, rate) seen: {latencies}")
            if "startup" in f:
                for name, (first, later) in f["startup"].items():
                    print(f"  start-up, {name}: first visits {', '.join(ms(x) for x in first)} ms; "
                          f"later {', '.join(ms(x) for x in later)} ms")
                print(f"  bare page's first visit: {mb(f['bare_bytes'])} ({clips} clips); service worker ready "
                      f"on the first visit: {sum(f['worker'])} of {len(f['worker'])}; later visits asked for: "
                      f"{f['later_requests'] or 'nothing'}")
        print(f"\nload average after: {open('/proc/loadavg').read().split()[:3]}\n")
        print(table(results))
    finally:
        s.pulse.stop()
        for server in servers:
            server.shutdown()
            server.server_close()
        s.home.cleanup()
        import shutil
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
