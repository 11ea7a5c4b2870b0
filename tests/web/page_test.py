"""Drives the drill page in a headless Chromium, served from the build's
site folder by Python's own static server, and checks the drill with the
keys and with clicks, and the layout at a phone's, a tablet's and a desktop
window's size.
    /usr/bin/python3 page_test.py SITE_FOLDER [unittest options]
The browser is given a sound server that is not there, so every reading ends
at once for want of sound, as on a desktop with no sound server
(sound_test.py listens to the sound)."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.support.ui import Select, WebDriverWait

SITE = sys.argv.pop(1)
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
TITLE = "かずね"
NO_SOUND_TITLE = "音が出ません — かずね"
server = None
driver = None
address = None
# The browser's home and temporary files, with all it keeps there, go with
# the test.
home = tempfile.TemporaryDirectory(prefix="kazune-page-")


def setUpModule():
    global server, driver, address
    # Port 0: the system picks a free one, and the server says which. The
    # page is served from a folder below the server's root, as on a shared
    # host, so that an address that is not relative finds nothing.
    site = os.path.abspath(SITE)
    server = subprocess.Popen(
        [sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
         os.path.dirname(site)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    port = re.search(r" port (\d+)", line)
    if not port:
        server.kill()
        raise RuntimeError(f"the static server did not start: {line!r}")
    address = f"http://127.0.0.1:{port.group(1)}/{os.path.basename(site)}/"
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # No session bus: the browser would otherwise start one of its own,
    # which outlives it.
    service = Service("/usr/bin/chromedriver",
                      env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:", HOME=home.name, TMPDIR=home.name,
                               PULSE_SERVER=f"unix:{home.name}/no-such-server"))
    try:
        driver = webdriver.Chrome(service=service, options=options)
    except Exception:
        server.kill()
        raise


def tearDownModule():
    if driver:
        driver.quit()
    if server:
        server.kill()
        server.wait()
    home.cleanup()


def next_second():
    """Two problems of one count made in the same second are the same
    problem: wait until the clock is into the next second."""
    time.sleep(1.05 - time.time() % 1.0)


class PageTest(unittest.TestCase):
    def setUp(self):
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.get(address)
        self.wait().until(lambda d: self.start.is_enabled())
        driver.get_log("browser")  # what loading said is checked below

    def tearDown(self):
        errors = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [], "the page reported errors")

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
        """Waits for the reading under way to end (it ends at once, without
        sound): Start says 次へ and Again is enabled; returns the display."""
        self.wait().until(lambda d: self.start.text == "次へ" and self.again.is_enabled())
        return self.display()

    def assertProblem(self, text, digits):
        match = PROBLEM.match(text)
        self.assertIsNotNone(match, f"not a problem: {text!r}")
        numbers = [int(n) for n in match.groups()]
        self.assertEqual(sum(numbers[:4]), numbers[4], text)
        for number in match.groups()[:4]:
            self.assertEqual(len(number), digits, f"{text!r} is not of {digits}-digit numbers")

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

    SIZES = [(360, 640, True), (768, 1024, True), (1280, 800, False)]

    def resize(self, width, height, mobile):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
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

    def test_layout(self):
        for width, height, mobile in self.SIZES:
            with self.subTest(size=f"{width}×{height}"):
                self.resize(width, height, mobile)
                driver.get(address)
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
