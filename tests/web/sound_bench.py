"""Measures the page's sound in a browser (chromium, firefox or webkit),
recorded as sound_test.py records it, and prints the figures; nothing here
passes or fails.
    /usr/bin/python3 sound_bench.py SITE_FOLDER VOICE_FOLDER ENGINE [ROUNDS]
- first sound: from the key press to the opening phrase's first sample at the
  sink, on a context just made (the page's first reading) and on one already
  running (the readings after it);
- the stop window: Escape pressed at a range of times before the opening
  phrase's end; whether the reading still stopped there, or went on to the
  next clip (and stopped at that one's end).
The press time is the keydown event's time stamp in the page, put on the
test's clock over a WebDriver call (its half-length is the ± shown); the
sound's time is the recording's, whose chain adds a few milliseconds."""
import sys
import time

ROUNDS = int(sys.argv.pop(4)) if len(sys.argv) > 4 else 1
import sound_test as s  # noqa: E402  (takes the folders and the engine from the command line)
from selenium.webdriver.common.keys import Keys  # noqa: E402


def press(page, key):
    """Sends `key`; returns when the page saw it (its keydown event), on the
    clock of time.monotonic(), and how far off that may be: the clocks are
    matched over a WebDriver call."""
    page.driver.execute_script(
        "if (!window.benchKeys) { window.benchKeys = {};"
        " document.addEventListener('keydown', e => { window.benchKeys[e.key] = e.timeStamp; }, true); }")
    page.press(key)
    before = time.monotonic()
    seen, now = page.driver.execute_script(
        "return [window.benchKeys[arguments[0]], performance.now()]", "Escape" if key == Keys.ESCAPE else "Enter")
    after = time.monotonic()
    return (before + after) / 2 - (now - seen) / 1000, (after - before) / 2


def heard_from(recording_samples):
    return s.first_sound(recording_samples)


def reading(page, stop_before_end=None):
    """One reading; returns (first sound after the press, s; for a stop: how
    long before the opening's end Escape came, s, and whether the reading
    ended with the opening)."""
    page.wait().until(lambda d: page.element("start").is_enabled())
    recording = s.Recording()
    pressed, spread = press(page, Keys.ENTER)
    opening = len(s.clips[s.OPENING]) // 2
    lead = s.first_sound(s.clips[s.OPENING])
    at = None
    escape = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        frames = recording.frames()
        if at is None:
            with open(recording.path, "rb") as raw:
                at = s.first_sound(s.array.array("h", raw.read(frames * s.FRAME)))
        if at is not None and stop_before_end is None:
            break
        if at is not None and recording.time_of(at - lead + opening) - time.monotonic() <= stop_before_end:
            escape, escape_spread = press(page, Keys.ESCAPE)
            spread = max(spread, escape_spread)
            break
        time.sleep(0.001)
    page.wait(30).until(lambda d: page.element("start").text == "次へ")
    time.sleep(0.4)
    samples = recording.stop()
    if at is None:
        return None
    first = recording.time_of(at - lead) - pressed
    if escape is None:
        return first, spread, None, None
    end = at - lead + opening
    before_end = recording.time_of(end) - escape
    stopped_there = s.first_sound(samples, end + 16) is None
    return first, spread, before_end, stopped_there


def main():
    s.setUpModule()
    browser = s.start_browser(s.pulse.address)
    try:
        print(f"load average before: {open('/proc/loadavg').read().split()[:3]}")
        for round in range(ROUNDS):
            page = s.Page(browser)
            first, spread, _, _ = reading(page, stop_before_end=0.8)
            print(f"first sound on a new context: {first * 1000:.0f} ms (±{spread * 1000:.0f})")
            for target in (0.30, 0.20, 0.16, 0.14, 0.12, 0.11, 0.10, 0.09, 0.08, 0.06, 0.04):
                result = reading(page, stop_before_end=target)
                if result is None:
                    print("nothing heard")
                    continue
                first, spread, before_end, stopped = result
                print(f"first sound {first * 1000:.0f} ms (±{spread * 1000:.0f}); Escape {before_end * 1000:.0f} ms "
                      f"before the opening's end: {'stopped there' if stopped else 'went on to the next clip'}")
        print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
    finally:
        browser.close()
        s.tearDownModule()


if __name__ == "__main__":
    main()
