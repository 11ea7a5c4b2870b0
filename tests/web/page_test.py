"""Drives the drill page in a browser, served from the build's site folder
by a static server of the test's own, and checks the drill with the keys and
with clicks, and the layout at a phone's, a tablet's and a desktop window's
size.
    /usr/bin/python3 page_test.py SITE_FOLDER ENGINE [unittest options]
ENGINE is chromium, firefox or webkit (browsers.py says how each is driven).
The browser is given a sound server that is not there, so every reading ends
at once for want of sound, as on a desktop with no sound server
(sound_test.py listens to the sound)."""
import contextlib
import functools
import http.server
import os
import re
import sys
import threading
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.support.ui import Select, WebDriverWait

import browsers

SITE = sys.argv.pop(1)
ENGINE = sys.argv.pop(1)
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
TITLE = "かずね"
NO_SOUND_TITLE = "音が出ません — かずね"
# With no sound server, Chromium tells the page it has no output, and
# Firefox's context never runs: the drill goes on without sound. WebKitGTK
# plays to an output of nothing whose clock runs, which a page cannot tell
# from a real one; there the page is served a browser without Web Audio,
# the other way a page finds no sound.
NO_WEB_AUDIO = b"<script>window.AudioContext = undefined;</script>" if ENGINE == "webkit" else b""
server = None
browser = None
driver = None
address = None
# Requests the server could not answer, as "404 /path".
failed_requests = []


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the files as they are, but for a browser that keeps no log
    the test can read: its pages get the browser's error recorder first in
    their <head> (and, in WebKitGTK, no Web Audio)."""

    def do_GET(self):
        path = self.translate_path(self.path)
        if os.path.isdir(path) and self.path.split("?")[0].endswith("/"):
            path = os.path.join(path, "index.html")
        if browser is None or not browser.needs_recorder or not path.endswith(".html") \
                or not os.path.isfile(path):
            return super().do_GET()
        with open(path, "rb") as page:
            text = page.read().replace(b"<head>", b"<head>\n" + browsers.Browser.RECORDER.encode() + NO_WEB_AUDIO, 1)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_request(self, code="-", size="-"):
        if str(code).isdigit() and int(code) >= 400:
            failed_requests.append(f"{code} {self.path}")

    def log_message(self, *args):
        pass


class FailingHandler(SiteHandler):
    """Serves the site as SiteHandler does, but as a network that failed
    halfway: the file named `refused` never comes."""
    refused = None

    def do_GET(self):
        if self.path.split("?")[0].endswith("/" + self.refused):
            self.send_error(503)
            return
        super().do_GET()

    def log_request(self, code="-", size="-"):
        pass


NOT_FOUND = b"<html><body>Not Found</body></html>\n"


class ClipsHandler(SiteHandler):
    """Serves the site as SiteHandler does, but voice.bin as `clips` makes
    it of the file's bytes: (what is sent, the length the header gives). A
    body shorter than its length is a network that failed halfway, a second
    after the page has had the rest of its files."""
    clips = None

    def do_GET(self):
        if not self.path.split("?")[0].endswith("/voice.bin"):
            return super().do_GET()
        with open(os.path.join(SITE, "voice.bin"), "rb") as file:
            body, length = type(self).clips(file.read())
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        if len(body) < length:
            self.wfile.flush()
            time.sleep(1)
        self.close_connection = True


def longer_run(data):
    """voice.bin with its first run's first clip told a frame short: the
    run decodes a frame longer than its clips, and they cannot be told
    apart. The header's size stays as it was."""
    line, rest = data.split(b"\n", 1)
    words = line.split(b" ")
    size, clips = words[2].split(b"=")
    clip, frames = clips.split(b",")[0].split(b":")
    first = clip + b":" + str(int(frames) - 1).encode()
    words[2] = size + b"=" + b",".join([first] + clips.split(b",")[1:])
    changed = b" ".join(words) + b"\n" + rest
    return changed, len(changed)


class UntypedHandler(SiteHandler):
    """Serves the site as a server that does not know WebAssembly does:
    kazune.wasm as application/octet-stream."""

    def guess_type(self, path):
        if str(path).endswith(".wasm"):
            return "application/octet-stream"
        return super().guess_type(path)


@contextlib.contextmanager
def other_origin(handler):
    """The site served by `handler` from a server of its own: a new origin,
    with nothing kept from the site; yields the page's address."""
    site = os.path.abspath(SITE)
    other = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(handler, directory=os.path.dirname(site)))
    other.daemon_threads = True
    threading.Thread(target=other.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{other.server_address[1]}/{os.path.basename(site)}/"
    finally:
        other.shutdown()
        other.server_close()


def start_browser():
    """A browser that fails to start, or hangs as it starts, gets one more
    try with a new profile."""
    global browser, driver
    try:
        browser = browsers.Browser(ENGINE)
    except (RuntimeError, WebDriverException) as failure:
        print(f"\n{ENGINE} did not start ({failure}); once more with a new profile", file=sys.stderr)
        browser = browsers.Browser(ENGINE)
    driver = browser.driver


def setUpModule():
    global server, address
    # Port 0: the system picks a free one. The page is served from a folder
    # below the server's root, as on a shared host, so that an address that
    # is not relative finds nothing.
    site = os.path.abspath(SITE)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(SiteHandler, directory=os.path.dirname(site)))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"http://127.0.0.1:{server.server_address[1]}/{os.path.basename(site)}/"
    # A sound server that is not there, whatever the machine has.
    os.environ["PULSE_SERVER"] = "unix:" + os.path.join(os.path.dirname(site), ".no-sound-server")
    start_browser()


def tearDownModule():
    if browser:
        browser.close()
    if server:
        server.shutdown()
        server.server_close()


def fresh_browser_on_hang(test):
    """Firefox now and then stops answering altogether: such a test runs
    once more, in a new browser with a new profile. A test that fails runs
    once only."""
    @functools.wraps(test)
    def run(self):
        try:
            return test(self)
        except browsers.Hung as hang:
            print(f"\n{ENGINE} stopped answering ({hang.msg}); once more in a new browser", file=sys.stderr)
            browser.close()
            start_browser()
            self.setUp()
            return test(self)
    return run


def next_second():
    """Two problems of one count made in the same second are the same
    problem: wait until the clock is into the next second."""
    time.sleep(1.05 - time.time() % 1.0)


class PageTest(unittest.TestCase):
    def setUp(self):
        browser.unsize()
        browser.errors()  # what an earlier test left
        del failed_requests[:]
        browser.load(address)
        self.wait().until(lambda d: self.start.is_enabled())

    def tearDown(self):
        self.assertEqual(browser.errors(), [], "the page reported errors")
        self.assertEqual(failed_requests, [], "the page asked for what is not there")

    def wait(self, timeout=5):
        return WebDriverWait(driver, timeout, poll_frequency=0.02)

    @property
    def start(self):
        return driver.find_element(By.ID, "start")

    @property
    def again(self):
        return driver.find_element(By.ID, "again")

    @property
    def digits(self):
        return driver.find_element(By.ID, "digits")

    def display(self):
        return driver.find_element(By.ID, "problem").text

    def notice(self):
        return driver.execute_script("return document.getElementById('notice').textContent")

    def focused(self):
        return driver.execute_script("return document.activeElement.id")

    def keys(self, *keys):
        ActionChains(driver).send_keys(*keys).perform()

    def answered(self):
        """Waits for the reading under way to end: Start says 次へ and Again
        is enabled; returns the display. With no sound server Chromium's
        reading ends at once; Firefox's and WebKit's may play to a device of
        nothing first, or end when their clock stands still."""
        self.wait(30).until(lambda d: self.start.text == "次へ" and self.again.is_enabled())
        return self.display()

    def assertProblem(self, text, digits):
        match = PROBLEM.match(text)
        self.assertIsNotNone(match, f"not a problem: {text!r}")
        numbers = [int(n) for n in match.groups()]
        self.assertEqual(sum(numbers[:4]), numbers[4], text)
        for number in match.groups()[:4]:
            self.assertEqual(len(number), digits, f"{text!r} is not of {digits}-digit numbers")

    @fresh_browser_on_hang
    def test_ready_screen(self):
        self.assertEqual(driver.title, TITLE)
        self.assertEqual(self.display(), "かずね")
        self.assertEqual(self.start.text, "はじめ")
        self.assertFalse(self.again.is_enabled())
        self.assertEqual(self.again.text, "もう一度")
        self.assertEqual([o.text for o in Select(self.digits).options], ["1桁", "2桁", "3桁", "4桁"])
        self.assertEqual(Select(self.digits).first_selected_option.text, "1桁")
        label = driver.find_element(By.CSS_SELECTOR, "label[for=digits]")
        self.assertEqual(label.text, "桁数")
        self.assertEqual(driver.find_element(By.ID, "notice").get_attribute("aria-live"), "polite")
        self.assertEqual(driver.find_element(By.TAG_NAME, "html").get_attribute("lang"), "ja")
        self.assertEqual(self.focused(), "start")
        # Served as any static server serves it: no cross-origin isolation,
        # so no threads.
        self.assertFalse(driver.execute_script("return crossOriginIsolated"))

    @fresh_browser_on_hang
    def test_fetches_each_file_once(self):
        # The page fetches the clips it names while the program loads: each
        # file once, and the clips the page names are those the program asks
        # for, so none waits for the program.
        fetched = driver.execute_script(
            "return performance.getEntriesByType('resource').map(entry => entry.name)")
        # The icon is the browser's to fetch, not the page's: Chromium asks
        # for it twice in a new profile.
        names = [url[len(address):] for url in fetched if url.startswith(address) and not url.endswith("/kazune.svg")]
        self.assertEqual(sorted(set(names)), sorted(names), "fetched more than once")
        self.assertIn("kazune.wasm", names)
        self.assertIn("voice.bin", names)
        # One file holds the clips, those the program asks for, in its
        # order: its first line names each run of clips, its size and its
        # clips' lengths; the runs' FLAC files follow end to end.
        with open(os.path.join(SITE, "voice.bin"), "rb") as file:
            words = file.readline().decode("ascii").split()
            rest = file.read()
        self.assertEqual(words[:2], ["kazune-voice", "2"])
        runs = []
        for word in words[2:]:
            size, clips = word.split("=")
            runs.append((int(size), [tuple(map(int, clip.split(":"))) for clip in clips.split(",")]))
        asked = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Kazune().then(module => done(module.clipNumbers()), error => done(String(error)));""")
        self.assertEqual([clip for _, clips in runs for clip, _ in clips], asked)
        self.assertEqual(len(asked), 40)
        self.assertGreater(len(runs), 1)
        self.assertTrue(all(frames > 0 for _, clips in runs for _, frames in clips))
        self.assertEqual(sum(size for size, _ in runs), len(rest))
        at = 0
        for size, clips in runs:
            self.assertEqual(rest[at:at + 4], b"fLaC", f"run of {clips}")
            at += size

    @fresh_browser_on_hang
    def test_program_that_cannot_load(self):
        # Each from a server of its own, a new origin with nothing kept from
        # the site: the page tells that it could not load, and nothing can
        # be pressed.
        for refused in ("kazune.wasm", "kazune.js"):
            with self.subTest(refused=refused), \
                    other_origin(type("Refusing", (FailingHandler,), {"refused": refused})) as page:
                browser.load(page)
                self.wait(15).until(lambda d: self.notice() != "")
                self.assertEqual(self.notice(), "読み込めませんでした。ページを読み込み直してください。")
                self.assertFalse(self.start.is_enabled())
                self.assertFalse(self.digits.is_enabled())
                self.assertEqual(self.display(), "かずね")
                self.assertTrue(any("Kazune could not start" in error for error in browser.errors()))

    @fresh_browser_on_hang
    def test_clips_cut_short_or_not_clips(self):
        # The clips' file cut off halfway, a server's page in its place, or
        # a run of clips that decodes longer than its clips: the page starts
        # all the same, with the clips that came (none, for the page; all
        # but the run's), and the drill goes on.
        cases = {
            "cut short": lambda data: (data[:len(data) // 2], len(data)),
            "not the clips' file": lambda data: (NOT_FOUND, len(NOT_FOUND)),
            "a run longer than its clips": longer_run,
        }
        for case, clips in cases.items():
            with self.subTest(case=case), \
                    other_origin(type("Clips", (ClipsHandler,), {"clips": staticmethod(clips)})) as page:
                browser.load(page)
                self.wait(15).until(lambda d: self.start.is_enabled())
                self.assertTrue(self.digits.is_enabled())
                self.assertEqual(self.notice(), "")
                self.start.click()
                self.wait(15).until(lambda d: self.start.text == "次へ" and self.again.is_enabled())
                self.assertRegex(self.display(), PROBLEM)
                self.assertFalse(any("Kazune could not start" in error for error in browser.errors()))

    @fresh_browser_on_hang
    def test_program_from_a_server_that_does_not_know_webassembly(self):
        # A server that does not call kazune.wasm application/wasm, as many
        # do: the program is compiled once it has come, fetched once.
        with other_origin(UntypedHandler) as page:
            browser.load(page)
            self.wait(15).until(lambda d: self.start.is_enabled())
            self.keys(Keys.ENTER)
            self.assertProblem(self.answered(), 1)
            fetched = driver.execute_script(
                "return performance.getEntriesByType('resource').map(entry => entry.name)")
            self.assertEqual([name for name in fetched if name.endswith("/kazune.wasm")],
                             [page + "kazune.wasm"])

    @fresh_browser_on_hang
    def test_keyboard_drill(self):
        # Enter on Start: a problem, read without sound.
        self.keys(Keys.ENTER)
        first = self.answered()
        self.assertProblem(first, 1)
        self.assertEqual(driver.title, NO_SOUND_TITLE)
        self.assertEqual(self.focused(), "start")
        # Start kept the focus: its new caption is told, and the no-sound
        # state with the reading's end.
        self.assertEqual(self.notice(), f"音が出ません 次へ {first}")

        # Enter again: a new problem; the no-sound state was told already,
        # and the waiting "中止" never comes after the reading's end.
        next_second()
        self.keys(Keys.ENTER)
        self.wait().until(lambda d: self.display() != first)
        second = self.answered()
        self.assertProblem(second, 1)
        self.assertEqual(self.notice(), f"次へ {second}")
        time.sleep(0.3)
        self.assertEqual(self.notice(), f"次へ {second}")

        # The selector, reached and set with the keys, is told; Enter on it
        # presses Start.
        ActionChains(driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        self.assertEqual(self.focused(), "digits")
        self.keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
        self.wait().until(lambda d: self.notice() == "桁数 3桁")
        self.assertEqual(Select(self.digits).first_selected_option.text, "3桁")
        self.keys(Keys.ENTER)
        self.wait().until(lambda d: self.display() != second)
        third = self.answered()
        self.assertProblem(third, 3)

        # Enter on もう一度 reads the same problem again, even in a new
        # second, and the focus goes to Start as Again is disabled.
        self.keys(Keys.TAB, Keys.TAB)
        self.assertEqual(self.focused(), "again")
        next_second()
        driver.execute_script("document.getElementById('notice').textContent = ''")
        self.keys(Keys.ENTER)
        self.wait().until(lambda d: self.notice() != "")
        self.assertEqual(self.answered(), third)
        self.assertEqual(self.focused(), "start")
        self.assertEqual(self.notice(), f"次へ {third}")

        # Escape with no reading in progress changes nothing, and starts no
        # reading, which would tell its end.
        driver.execute_script("document.getElementById('notice').textContent = ''")
        self.keys(Keys.ESCAPE)
        time.sleep(0.3)
        self.assertEqual((self.display(), self.start.text, self.again.is_enabled()), (third, "次へ", True))
        self.assertEqual(self.notice(), "")

    @fresh_browser_on_hang
    def test_click_drill(self):
        self.start.click()
        first = self.answered()
        self.assertProblem(first, 1)
        self.assertEqual(driver.title, NO_SOUND_TITLE)
        self.assertTrue(self.notice().endswith(first), self.notice())

        next_second()
        driver.execute_script("document.getElementById('notice').textContent = ''")
        self.again.click()
        self.wait().until(lambda d: self.notice() != "")
        self.assertEqual(self.answered(), first)

        Select(self.digits).select_by_visible_text("4桁")
        self.start.click()
        self.wait().until(lambda d: self.display() != first)
        self.assertProblem(self.answered(), 4)

        # Everything came from the page's own folder, and nothing was kept.
        resources = driver.execute_script(
            "return performance.getEntriesByType('resource').map(entry => entry.name)")
        self.assertIn(address + "kazune.wasm", resources)
        self.assertEqual([r for r in resources if not r.startswith(address)], [])
        self.assertEqual(driver.execute_script(
            "return [document.cookie, localStorage.length, sessionStorage.length]"), ["", 0, 0])

    SIZES = [(360, 640, True), (640, 360, True), (768, 1024, True), (1280, 800, False)]

    def resize(self, width, height, mobile):
        browser.resize(width, height, mobile)
        self.wait().until(lambda d: d.execute_script("return [innerWidth, innerHeight]") == [width, height])

    def layout(self):
        return driver.execute_script("""
            const display = document.getElementById('display');
            const range = document.createRange();
            range.selectNodeContents(document.getElementById('problem'));
            const text = range.getBoundingClientRect();
            const box = display.getBoundingClientRect();
            const targets = {};
            for (const id of ['digits', 'start', 'again']) {
                const r = document.getElementById(id).getBoundingClientRect();
                targets[id] = [r.width, r.height];
            }
            return {
                viewport: [innerWidth, innerHeight],
                scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
                display: [display.scrollWidth, display.clientWidth],
                text: [text.left, text.top, text.right, text.bottom],
                box: [box.width, box.height],
                fontSize: parseFloat(getComputedStyle(document.getElementById('problem')).fontSize),
                targets: targets,
            };""")

    @staticmethod
    def misfits(page):
        """What is wrong with the layout `page` (layout()'s answer)."""
        wrong = []
        width, height = page["viewport"]
        if page["scroll"][0] > width or page["scroll"][1] > height:
            wrong.append("the page scrolls")
        if page["display"][0] > page["display"][1]:
            wrong.append("the display overflows")
        left, top, right, bottom = page["text"]
        if not (0 <= left and right <= width and 0 <= top and bottom <= height):
            wrong.append("the text is not wholly in view")
        # The largest type that fits: the text fills the display one way.
        box_width, box_height = page["box"]
        if right - left < 0.9 * box_width and bottom - top < 0.9 * box_height:
            wrong.append("the type is smaller than the display allows")
        for target, (w, h) in page["targets"].items():
            if w < 44 or h < 44:
                wrong.append(f"{target} is {w}×{h} CSS px")
        return wrong

    def assertFits(self, what):
        # The display's type follows a resize in the page's own time.
        try:
            self.wait(2).until(lambda d: not self.misfits(self.layout()))
        except TimeoutException:
            pass
        page = self.layout()
        self.assertEqual(self.misfits(page), [], f"{what}: {page}")

    @fresh_browser_on_hang
    def test_layout(self):
        for width, height, mobile in self.SIZES:
            with self.subTest(size=f"{width}×{height}"):
                self.resize(width, height, mobile)
                browser.load(address)
                self.wait().until(lambda d: self.start.is_enabled())
                self.assertFits(f"{width}×{height}, ready")
                Select(self.digits).select_by_visible_text("4桁")
                self.start.click()
                self.assertProblem(self.answered(), 4)
                self.assertFits(f"{width}×{height}, {self.display()}")
                # Resized on the spot, the type follows.
                for other_width, other_height, other_mobile in self.SIZES:
                    self.resize(other_width, other_height, other_mobile)
                    self.assertFits(f"{width}×{height} resized to {other_width}×{other_height}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
