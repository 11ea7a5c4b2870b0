"""Reads Kazune's window over AT-SPI as a screen reader does: the display's
name and text, then presses Start through its action and listens for the
events that announce the new problem. Prints what it heard; exits non-zero
if the problem could not be heard."""
import re
import sys
import time

import pyatspi
from gi.repository import GLib

PROBLEM = re.compile(r"^\d\+\d\+\d\+\d=\d+$")


def find(node, test):
    if test(node):
        return node
    for child in node:
        if child is not None:
            found = find(child, test)
            if found is not None:
                return found
    return None


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    app = None
    for _ in range(100):
        app = next((a for a in desktop if a is not None and a.name == "kazune"), None)
        if app is not None and app.childCount > 0:
            break
        time.sleep(0.1)
    if app is None:
        sys.exit("kazune is not on the accessibility bus")
    display = find(app, lambda n: n.description == "問題")
    start = find(app, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "はじめ")
    if display is None or start is None:
        sys.exit("no display or Start button found")
    text = display.queryText()
    print(f"display: role {display.getRoleName()}, name '{display.name}', text '{text.getText(0, -1)}'")

    heard = []

    def on_event(event):
        if event.source == display:
            heard.append(f"{event.type}: '{display.name}'")

    pyatspi.Registry.registerEventListener(on_event, "object:property-change:accessible-name", "object:text-changed")
    action = start.queryAction()
    GLib.timeout_add(300, lambda: action.doAction(0) and False)
    GLib.timeout_add(1500, lambda: pyatspi.Registry.stop() and False)
    pyatspi.Registry.start()
    shown = display.queryText().getText(0, -1)
    for line in heard:
        print("event " + line)
    print(f"after Start: name '{display.name}', text '{shown}'")
    ok = PROBLEM.match(display.name) and shown == display.name and any(shown in line for line in heard)
    sys.exit(0 if ok else "the new problem was not heard")


main()
