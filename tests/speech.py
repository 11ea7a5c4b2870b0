"""What Orca spoke, read from the file that speech-dispatcher writes in the
session tests/screen_reader_session.sh makes (one utterance a line), for the
screen reader tests to wait on and check."""
import time


def wait_until(test, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(step)
    return test()


class Speech:
    """The spoken file, read on from where it was when this was made."""

    def __init__(self, path):
        self.path = path
        self.seen = len(self.lines())

    def lines(self):
        """Everything spoken since the session began."""
        with open(self.path, encoding="utf-8") as f:
            # Orca ends some utterances with a full stop, key echo with a space.
            return [line.rstrip().rstrip(".") for line in f.read().splitlines()]

    def new_lines(self):
        lines = self.lines()
        fresh = lines[self.seen:]
        self.seen = len(lines)
        return fresh

    def settle(self, quiet=0.8, timeout=8):
        """What is spoken until nothing more comes for `quiet` seconds."""
        heard = []
        end = time.monotonic() + timeout
        last = time.monotonic()
        while time.monotonic() < end and time.monotonic() - last < quiet:
            fresh = self.new_lines()
            if fresh:
                heard += fresh
                last = time.monotonic()
            time.sleep(0.05)
        return heard

    def until(self, test, timeout, watch=None):
        """What is spoken until `test` holds for what was heard, and whether
        it came to hold; `watch` is called with each new line as it comes."""
        heard = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.new_lines():
                heard.append(line)
                if watch:
                    watch(line)
            if test(heard):
                return heard, True
            time.sleep(0.03)
        return heard, False
