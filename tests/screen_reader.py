"""Drives Kazune with keys only while Orca runs, and checks what Orca spoke at
each step, read from the file that speech-dispatcher writes (one utterance a
line). Run by tests/screen_reader_test.sh, in the session that
tests/screen_reader_session.sh makes.
    screen_reader.py KAZUNE SPOKEN_FILE WORK_DIR
Exits non-zero, saying which step, when something was not spoken as it
should be."""
import os
import re
import signal
import subprocess
import sys
import time

import pyatspi
from speech import Speech, wait_until

KAZUNE, SPOKEN, WORK = sys.argv[1:4]
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
# Speech about other controls that a stop or a reading's end must not cause.
DETOURS = ("桁数", "Text unselected", "selected", "editable combo box", "もう一度")
failures = []


def spoken():
    return Speech(SPOKEN).lines()


def check(ok, step, what, lines=None):
    if not ok:
        failures.append(f"{step}: {what}" + (f"\n    heard: {lines}" if lines is not None else ""))
        print(f"FAILED {step}: {what}", flush=True)
    return ok


def sound_playing():
    out = subprocess.run(["pactl", "list", "short", "sink-inputs"], capture_output=True, text=True).stdout
    return bool(out.strip())


class Run(Speech):
    """One Kazune process under Orca."""

    def __init__(self, name, env):
        super().__init__(SPOKEN)
        self.name = name
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", **env)
        self.process = subprocess.Popen([KAZUNE], env=env, stderr=open(f"{WORK}/kazune-{name}.err", "w"))
        self.display = None

    def key(self, name):
        subprocess.run(["xdotool", "key", name], check=True)

    def press(self, *names):
        """Presses each key in turn and waits for what it brings to be
        spoken; what the last one brought."""
        heard = []
        for name in names:
            self.key(name)
            heard = self.settle()
        return heard

    def problem(self):
        """The display's text, as AT-SPI's text interface gives it."""
        if self.display is None:
            app = None
            for _ in range(100):
                desktop = pyatspi.Registry.getDesktop(0)
                app = next((a for a in desktop if a is not None and a.get_process_id() == self.process.pid), None)
                if app is not None and app.childCount > 0:
                    break
                time.sleep(0.1)
            self.display = find(app, lambda n: n.description == "問題") if app else None
            if self.display is None:
                raise SystemExit(f"{self.name}: no display on the accessibility bus")
        text = self.display.queryText()
        return text.getText(0, text.characterCount)

    def end(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


def find(node, test):
    if node is None:
        return None
    if test(node):
        return node
    for child in node:
        found = find(child, test)
        if found is not None:
            return found
    return None


def appears(run, step):
    heard, ok = run.until(lambda h: "はじめ プッシュボタン" in h, 20)
    check(ok, step, "the window and Start were not spoken", heard)
    check(any("かずね" in line for line in heard), step, "the window's name was not spoken", heard)
    print(f"{run.name}, the window appears: {heard}", flush=True)
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "かずね", "windowfocus", "--sync"],
                   check=True, capture_output=True)


def times_told(lines, problem):
    return sum(1 for line in lines if line.endswith(problem))


def reading_until_its_end(run, step, problem, told):
    """Waits for a reading to end by itself: the line `told` comes once,
    never while the reading still plays."""
    while_playing = []

    def watch(line):
        if problem in line and sound_playing():
            while_playing.append(line)

    heard, ok = run.until(lambda h: told in h, 40, watch)
    check(ok, step, f"'{told}' was not spoken at the reading's end", heard)
    check(not while_playing, step, "the problem was spoken while it was being read", heard)
    heard += run.settle()
    check(times_told(heard, problem) == 1, step, "the problem was not told exactly once", heard)
    return heard


def with_sound():
    run = Run("sound", {})
    appears(run, "sound: the window appears")

    step = "sound: Enter (Start)"
    heard = run.press("Return")
    problem = run.problem()
    print(f"{step}: {heard} (the display: {problem})", flush=True)
    check(PROBLEM.match(problem) is not None, step, f"the display shows '{problem}'")
    check("中止" in heard, step, "the new caption 中止 was not spoken", heard)
    check(times_told(heard, problem) == 0 and not any("=" in line for line in heard), step,
          "the problem was spoken as its reading started", heard)

    step = "sound: Enter (stop)"
    run.key("Return")
    heard, ok = run.until(lambda h: f"次へ {problem}" in h, 10)
    check(ok, step, f"'次へ {problem}' was not spoken once the stop took effect", heard)
    check(not sound_playing(), step, "the problem was told before the stop took effect")
    heard += run.settle()
    print(f"{step}: {heard}", flush=True)
    check(times_told(heard, problem) == 1, step, "the problem was not told exactly once", heard)
    check(not any(d in line for line in heard for d in DETOURS), step, "other controls were spoken", heard)

    step = "sound: Enter (next problem)"
    heard = run.press("Return")
    problem = run.problem()
    check("中止" in heard, step, "the new caption 中止 was not spoken", heard)
    check(not any("=" in line for line in heard), step, "a problem was spoken as the reading started", heard)
    print(f"{step}: {heard} (the display: {problem})", flush=True)
    step = "sound: the reading ends"
    heard = reading_until_its_end(run, step, problem, f"次へ {problem}")
    print(f"{step}: {heard}", flush=True)
    check(not any(d in line for line in heard for d in DETOURS), step, "other controls were spoken", heard)

    step = "sound: Tab, Enter (もう一度)"
    heard = run.press("Tab")
    check("もう一度 プッシュボタン" in heard, step, "Again was not spoken", heard)
    heard = run.press("Return")
    print(f"{step}: {heard}", flush=True)
    check("中止 プッシュボタン" in heard, step, "Start, now 中止, was not spoken as the focus came to it", heard)
    check(not any("=" in line for line in heard), step, "the problem was spoken as the reading started", heard)
    step = "sound: the reading of the same problem ends"
    heard = reading_until_its_end(run, step, problem, f"次へ {problem}")
    print(f"{step}: {heard}", flush=True)

    step = "sound: Tab, Tab (the selector)"
    heard = run.press("Tab", "Tab")
    print(f"{step}: {heard}", flush=True)
    check(any(line.startswith("桁数") and "combo box" in line for line in heard), step,
          "the selector was not spoken as the digit count", heard)
    check("1桁" in heard, step, "the selector's value was not spoken", heard)

    step = "sound: typing 4"
    heard = run.press("4")
    print(f"{step}: {heard}", flush=True)
    check("桁数 4桁" in heard, step, "the count chosen was not spoken", heard)

    step = "sound: Enter in the selector (Start), Enter (stop)"
    run.key("Return")
    heard = run.settle(quiet=1.5)
    problem = run.problem()
    match = PROBLEM.match(problem)
    check(match is not None and all(len(match.group(i)) == 4 for i in range(1, 5)), step,
          f"the display shows '{problem}', not four 4-digit numbers")
    check(not any("=" in line for line in heard), step, "a problem was spoken as the reading started", heard)
    run.key("Return")
    heard2, ok = run.until(lambda h: problem in h, 10)
    heard += heard2 + run.settle()
    print(f"{step}: {heard}", flush=True)
    check(ok, step, "the problem was not told, alone, once the stop took effect (the focus is not on Start)", heard)
    check(times_told(heard, problem) == 1, step, "the problem was not told exactly once", heard)
    check(not any("音が出" in line for line in spoken()), "sound", "a no-sound notice was spoken with sound")
    run.end()


def without_sound():
    late = f"{WORK}/late-server"
    run = Run("no sound", {"PULSE_SERVER": f"unix:{late}"})
    appears(run, "no sound: the window appears")

    step = "no sound: Enter (Start)"
    heard = run.press("Return")
    problem = run.problem()
    print(f"{step}: {heard} (the display: {problem})", flush=True)
    check(f"音が出ません 次へ {problem}" in heard, step, "the no-sound state and the problem were not told at once",
          heard)
    check(times_told(heard, problem) == 1, step, "the problem was not told exactly once", heard)
    check("中止" not in heard, step, "中止 was spoken for a reading that ended at once", heard)

    step = "no sound: Enter (next problem)"
    heard = run.press("Return")
    problem = run.problem()
    print(f"{step}: {heard} (the display: {problem})", flush=True)
    check(f"次へ {problem}" in heard, step, "the problem was not told at once", heard)
    check(times_told(heard, problem) == 1 and not any("音が出" in line for line in heard), step,
          "not the problem alone, once", heard)

    step = "no sound: Tab, Enter (もう一度)"
    heard = run.press("Tab", "Return")
    print(f"{step}: {heard}", flush=True)
    check(times_told(heard, problem) == 1, step, "the same problem was not told again, once", heard)

    # A sound server comes: the next reading is heard.
    step = "no sound: a server comes, Enter (next problem)"
    env = dict(os.environ, PULSE_RUNTIME_PATH=f"{WORK}/late-run", PULSE_SERVER=f"unix:{late}")
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
         "--use-pid-file=no", "--log-target=file:" + f"{WORK}/late-pulse.log",
         "-L", f"module-native-protocol-unix auth-anonymous=1 socket={late}",
         "-L", "module-null-sink sink_name=null rate=44100 channels=2", "-L", "module-always-sink"], env=env)
    try:
        wait_until(lambda: subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0, 10)
        run.key("Return")
        # Sound is back once it is heard: this server's idle sink has
        # rendered two seconds of silence ahead, which a new stream waits out.
        heard, ok = run.until(lambda h: any("音が出ます" in line for line in h), 8)
        heard += run.settle()
        problem = run.problem()
        print(f"{step}: {heard} (the display: {problem})", flush=True)
        check(ok, step, "the end of the no-sound state was not spoken", heard)
        check(not any("=" in line for line in heard), step, "the problem was spoken as its reading started", heard)
        heard, ok = run.until(lambda h: f"次へ {problem}" in h, 40)
        heard += run.settle()
        print(f"no sound: the reading ends: {heard}", flush=True)
        check(ok and times_told(heard, problem) == 1, step, "the problem was not told once at the reading's end", heard)
        run.end()
    finally:
        server.terminate()
        server.wait()


def main():
    if not wait_until(lambda: "Screen reader on" in spoken(), 60):
        raise SystemExit("Orca did not start")
    with_sound()
    without_sound()
    if failures:
        sys.exit("\n".join(failures))


main()
