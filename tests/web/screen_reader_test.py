"""The drill page under the real screen reader: a headed browser (Chromium or
Firefox, driven as browsers.py says) in the session that
tests/screen_reader_session.sh makes, with Orca speaking into a file. The
keys are pressed as a pupil presses them, through the X server, where Orca
hears them too, and the test checks what Orca spoke at each step, line for
line: the focus on Start as the page comes, 中止 as a reading starts, 次へ
and the problem with its sum once the reading has been heard to its end or
a stop has taken effect, もう一度, and, in a browser with no sound server,
音が出ません with the problem.
    screen_reader_session.sh BUILD_DIR SITE_FOLDER \
        /usr/bin/python3 tests/web/screen_reader_test.py ENGINE [unittest options]
(the session adds the site's copy, the spoken file and its folder).
Prints what Orca spoke at each step."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import browsers  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from speech import Speech  # noqa: E402

WORK = sys.argv.pop()
SPOKEN = sys.argv.pop()
SITE = sys.argv.pop()
ENGINE = sys.argv.pop(1)
# The session's sound server, with its null sink.
SOUND = os.environ["PULSE_SERVER"]
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
# Four one-digit numbers take longer than this to read, their opening phrase
# alone 1.5 s: a problem told sooner after the press gave the sum away.
SHORTEST_READING = 4.0
# How long after a stop takes effect, at the end of the clip under way, its
# notice may come (the longest clip, the opening phrase, is 1.6 s).
STOP_TOLD_WITHIN = 4.0
# With no sound server, Chromium tells the page that it has no output, and
# each reading ends at once. Firefox's context never runs: each reading ends
# when the page finds its clock standing still, a few seconds on, by which
# time 中止 has been told.
NO_SOUND_START = ["中止"] if ENGINE == "firefox" else []
# Orca's echo of the keys pressed, and what it says as the browser reports
# the page loaded: Chromium reports it again as the page's title changes,
# and now and then as a reading starts, and Orca then reads the focused line
# again (its buttons).
ECHO = re.compile(r"^(return|escape|tab)$")
LOADED = re.compile(r"^(Finished loading .*かずね|Page has 1 landmark)$")
BUTTON = re.compile(r" プッシュボタン( 無効)?$")
server = None
address = None


def setUpModule():
    global server, address
    server, address = browsers.serve(SITE)


def tearDownModule():
    if server:
        server.kill()
        server.wait()


class Page(Speech):
    """The page in a headed browser of its own, playing to `pulse_address`,
    and what Orca spoke since."""

    def __init__(self, pulse_address):
        super().__init__(SPOKEN)
        os.environ["PULSE_SERVER"] = pulse_address
        self.browser = browsers.Browser(ENGINE, headed=True)
        self.driver = self.browser.driver

    def open(self):
        """Loads the page and gives its window the keyboard; what Orca spoke
        until the focus came to Start and it fell quiet."""
        self.driver.get(address)
        WebDriverWait(self.driver, 20).until(
            lambda d: d.execute_script("return document.activeElement.id") == "start")
        heard, _ = self.until(lambda h: "はじめ プッシュボタン" in h, 20)
        # There is no window manager: the window is given the keyboard.
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "かずね", "windowfocus", "--sync"],
                       check=True, capture_output=True, timeout=20)
        return heard + self.settle(quiet=1.5)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], check=True)

    def press(self, name):
        """Presses a key; what Orca spoke until it fell quiet."""
        self.key(name)
        return self.settle()

    def display(self):
        return self.driver.find_element(By.ID, "problem").text

    def close(self):
        self.browser.close()


def without_echo_or_loading(heard):
    """What was heard, but the keys' echo, the browser's reports of the page
    loaded and the buttons Orca reads after one."""
    lines = []
    after_loading = False
    for line in heard:
        if LOADED.match(line):
            after_loading = True
        elif not ECHO.match(line) and not (after_loading and BUTTON.search(line)):
            after_loading = False
            lines.append(line)
    return lines


def told(heard, problem):
    """How many lines told `problem`."""
    return sum(1 for line in heard if line.endswith(problem))


def said(step, heard):
    print(f"{ENGINE}, {step}: {heard}", file=sys.stderr, flush=True)


class ScreenReaderTest(unittest.TestCase):
    def open_page(self, pulse_address):
        page = Page(pulse_address)
        self.addCleanup(page.close)
        return page

    def assertTold(self, heard, expected, step):
        """Orca spoke `expected`, a line each, and nothing else but the key's
        echo and the browser's reports of the page's loading."""
        self.assertEqual(without_echo_or_loading(heard), expected, f"{step}: heard {heard}")

    @staticmethod
    def enter_until_told(page):
        """Presses Enter and waits for the problem shown to be told: what was
        heard, whether it was told, and how long after the press."""
        pressed = time.monotonic()
        page.key("Return")
        heard, ok = page.until(lambda h: told(h, page.display()), 20)
        return heard, ok, time.monotonic() - pressed

    def heard_to_its_end(self, page, step, pressed, problem):
        """Waits for the reading of `problem`, started with a press at
        `pressed`, to end by itself: Orca says Start's new caption and the
        problem, once, and not before the reading could have been heard."""
        heard, ok = page.until(lambda h: told(h, problem), 40)
        at = time.monotonic() - pressed
        heard += page.settle()
        said(f"{step}: the reading ends, {at:.1f} s after the press", heard)
        self.assertTrue(ok, f"{step}: the problem was not told: heard {heard}")
        self.assertGreater(at, SHORTEST_READING, f"{step}: the problem was told while it was being read")
        self.assertTold(heard, [f"次へ {problem}"], step)

    def test_drill_with_sound(self):
        page = self.open_page(SOUND)
        heard = page.open()
        said("the page comes", heard)
        self.assertIn("はじめ プッシュボタン", heard, "the focus on Start was not spoken")

        step = "Enter (Start)"
        pressed = time.monotonic()
        heard = page.press("Return")
        problem = page.display()
        said(f"{step}, the display {problem}", heard)
        self.assertRegex(problem, PROBLEM)
        self.assertTold(heard, ["中止"], step)
        self.heard_to_its_end(page, step, pressed, problem)

        step = "Tab, Enter (もう一度)"
        heard = page.press("Tab")
        said("Tab", heard)
        self.assertTold(heard, ["もう一度 プッシュボタン"], step)
        pressed = time.monotonic()
        heard = page.press("Return")
        said("Enter (もう一度)", heard)
        # The focus goes to Start, now 中止, as もう一度 is disabled.
        self.assertTold(heard, ["中止 プッシュボタン"], step)
        self.assertEqual(page.display(), problem)
        self.heard_to_its_end(page, step, pressed, problem)

        step = "Enter (next problem), Escape (stop)"
        heard = page.press("Return")
        second = page.display()
        said(f"Enter (next problem), the display {second}", heard)
        self.assertNotEqual(second, problem)
        self.assertTold(heard, ["中止"], step)
        page.key("Escape")
        stopped = time.monotonic()
        heard, ok = page.until(lambda h: f"次へ {second}" in h, STOP_TOLD_WITHIN)
        heard += page.settle()
        said(f"Escape: the stop takes effect, told {time.monotonic() - stopped:.1f} s after the press", heard)
        self.assertTrue(ok, f"{step}: the problem was not told once the stop took effect: heard {heard}")
        # The notice alone: Start keeps the focus while it waits for the
        # reading's end. Disabled, it would lose it to the page in Firefox,
        # where Orca reads the display at once, and then speak Start given
        # the focus back.
        self.assertTold(heard, [f"次へ {second}"], step)
        self.assertFalse(any("音が出" in line for line in page.lines()), "a no-sound notice was spoken with sound")

    def test_drill_without_sound(self):
        page = self.open_page(f"unix:{WORK}/no-such-server")
        heard = page.open()
        said("no sound, the page comes", heard)
        self.assertIn("はじめ プッシュボタン", heard, "the focus on Start was not spoken")

        step = "no sound, Enter (Start)"
        heard, ok, at = self.enter_until_told(page)
        # Chromium reports the page loaded again as its title changes.
        heard += page.settle(quiet=2)
        problem = page.display()
        said(f"{step}, the display {problem}, told {at:.1f} s after the press", heard)
        self.assertRegex(problem, PROBLEM)
        self.assertTrue(ok, f"{step}: the problem was not told: heard {heard}")
        self.assertTold(heard, NO_SOUND_START + [f"音が出ません 次へ {problem}"], step)
        if not NO_SOUND_START:
            self.assertLess(at, 1.0, f"{step}: the problem was not told at once")

        step = "no sound, Enter (next problem)"
        # In a new second, which makes a new problem.
        time.sleep(1.05 - time.time() % 1.0)
        heard, ok, at = self.enter_until_told(page)
        heard += page.settle()
        second = page.display()
        said(f"{step}, the display {second}, told {at:.1f} s after the press", heard)
        self.assertNotEqual(second, problem)
        self.assertTrue(ok, f"{step}: the problem was not told: heard {heard}")
        self.assertTold(heard, NO_SOUND_START + [f"次へ {second}"], step)
        if not NO_SOUND_START:
            self.assertLess(at, 1.0, f"{step}: the problem was not told at once")


if __name__ == "__main__":
    unittest.main()
