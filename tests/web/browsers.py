"""One way for the page's tests to drive each browser engine through
Selenium's WebDriver API:
  chromium  Chromium, headless, through chromedriver.
  firefox   Firefox ESR, headless, through its own remote protocol
            (Marionette), spoken by the small client below: Debian has no
            geckodriver.
  webkit    WebKitGTK's MiniBrowser through WebKitWebDriver, on an X server
            of its own (it has no headless mode).
Each browser gets a home and a session bus of its own, in a temporary folder
that goes with it, and every process started for it is killed when it
closes, also when the test dies before it can close it.
A browser can be given an HTTP proxy (proxy="HOST:PORT") for every address
but the loopback ones, and be restarted on its own profile (restart()).
Chromium and Firefox can also run headed (headed=True), on the X display and
the session bus the test runs with, where a screen reader finds them."""
import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.command import Command
from selenium.webdriver.remote.remote_connection import RemoteConnection
import urllib3.exceptions

ENGINES = ("chromium", "firefox", "webkit")
# How long a browser may take to start, and a command to answer.
START_TIMEOUT = 60
COMMAND_TIMEOUT = 30

RemoteConnection.set_timeout(COMMAND_TIMEOUT)

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def serve(folder):
    """Serves `folder` over http on a free port of the loopback (Python's own
    static server, in a process of its own); returns that process and the
    folder's address."""
    server = subprocess.Popen(
        [sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = re.search(r" port (\d+)", server.stdout.readline())
    if not port:
        server.kill()
        raise RuntimeError("the static server did not start")
    return server, f"http://127.0.0.1:{port.group(1)}/"


def _die_with_parent():
    """Run in a child between fork and exec: the kernel kills it when the
    test's process dies, however that dies."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    # Its own process group, so that closing kills its children as well.
    os.setpgid(0, 0)


def _start(command, **options):
    return subprocess.Popen(command, preexec_fn=_die_with_parent, **options)


def _kill(process):
    """Ends a process started with _die_with_parent, and everything in its
    group: asked first, then killed."""
    for sig, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass


# Kills the process groups it is told of ("+ GROUP", "- GROUP" when one has
# ended) once its input closes, as it does when the test's process dies (a
# browser's own children outlive the driver that started them), then
# removes the browser's home, its argument.
_REAPER = """
import os, shutil, signal, sys
groups = set()
for line in sys.stdin:
    sign, group = line.split()
    (groups.add if sign == "+" else groups.discard)(int(group))
for group in groups:
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
shutil.rmtree(sys.argv[1], ignore_errors=True)
"""


def _read_line(process, what, timeout=START_TIMEOUT):
    """The first line a starting process writes to its stdout."""
    deadline = time.monotonic() + timeout
    line = b""
    fd = process.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"{what} did not start in {timeout} s")
        chunk = os.read(fd, 1)
        if not chunk:
            raise RuntimeError(f"{what} ended as it started (status {process.wait()})")
        line += chunk
    return line.decode().strip()


class Hung(WebDriverException):
    """The browser stopped answering: a command went unanswered for
    COMMAND_TIMEOUT seconds."""


class MarionetteConnection:
    """Carries Selenium's commands to Firefox's Marionette server, which
    speaks WebDriver's commands as JSON messages, each sent as its length,
    a colon and the text: [0, id, name, parameters] out and
    [1, id, error, result] back."""

    # Selenium's command -> Marionette's; parameters pass as they are but
    # for those renamed in RENAMED.
    COMMANDS = {
        Command.NEW_SESSION: "WebDriver:NewSession",
        Command.QUIT: "WebDriver:DeleteSession",
        Command.GET: "WebDriver:Navigate",
        Command.GET_CURRENT_URL: "WebDriver:GetCurrentURL",
        Command.GET_TITLE: "WebDriver:GetTitle",
        Command.FIND_ELEMENT: "WebDriver:FindElement",
        Command.FIND_ELEMENTS: "WebDriver:FindElements",
        Command.FIND_CHILD_ELEMENT: "WebDriver:FindElement",
        Command.FIND_CHILD_ELEMENTS: "WebDriver:FindElements",
        Command.W3C_GET_ACTIVE_ELEMENT: "WebDriver:GetActiveElement",
        Command.CLICK_ELEMENT: "WebDriver:ElementClick",
        Command.SEND_KEYS_TO_ELEMENT: "WebDriver:ElementSendKeys",
        Command.GET_ELEMENT_TEXT: "WebDriver:GetElementText",
        Command.GET_ELEMENT_TAG_NAME: "WebDriver:GetElementTagName",
        Command.IS_ELEMENT_SELECTED: "WebDriver:IsElementSelected",
        Command.IS_ELEMENT_ENABLED: "WebDriver:IsElementEnabled",
        Command.GET_ELEMENT_RECT: "WebDriver:GetElementRect",
        Command.GET_ELEMENT_ATTRIBUTE: "WebDriver:GetElementAttribute",
        Command.GET_ELEMENT_PROPERTY: "WebDriver:GetElementProperty",
        Command.GET_ELEMENT_VALUE_OF_CSS_PROPERTY: "WebDriver:GetElementCSSValue",
        Command.W3C_EXECUTE_SCRIPT: "WebDriver:ExecuteScript",
        Command.W3C_EXECUTE_SCRIPT_ASYNC: "WebDriver:ExecuteAsyncScript",
        Command.W3C_ACTIONS: "WebDriver:PerformActions",
        Command.W3C_CLEAR_ACTIONS: "WebDriver:ReleaseActions",
        Command.SET_WINDOW_RECT: "WebDriver:SetWindowRect",
        Command.GET_WINDOW_RECT: "WebDriver:GetWindowRect",
        Command.SET_TIMEOUTS: "WebDriver:SetTimeouts",
        Command.SWITCH_TO_FRAME: "WebDriver:SwitchToFrame",
        Command.SWITCH_TO_PARENT_FRAME: "WebDriver:SwitchToParentFrame",
    }
    CHILD = {Command.FIND_CHILD_ELEMENT, Command.FIND_CHILD_ELEMENTS}

    def __init__(self, port):
        self._socket = socket.create_connection(("127.0.0.1", port), timeout=COMMAND_TIMEOUT)
        self._buffer = b""
        self._id = 0
        hello = self._receive()
        if hello.get("applicationType") != "gecko":
            raise RuntimeError(f"not a Marionette server: {hello}")

    def _receive(self):
        while b":" not in self._buffer:
            self._fill()
        length, _, rest = self._buffer.partition(b":")
        length = int(length)
        while len(rest) < length:
            self._buffer = rest
            self._fill()
            rest = self._buffer
        self._buffer = rest[length:]
        return json.loads(rest[:length])

    def _fill(self):
        try:
            chunk = self._socket.recv(65536)
        except socket.timeout:
            raise Hung(f"Firefox did not answer in {COMMAND_TIMEOUT} s") from None
        if not chunk:
            raise Hung("Firefox closed its connection")
        self._buffer += chunk

    def execute(self, command, params):
        """What Selenium's own connection would give back: {"value": ...},
        or an error in the form its error handler reads."""
        name = self.COMMANDS.get(command)
        if name is None:
            raise WebDriverException(f"no Marionette command for Selenium's {command!r}")
        params = {k: v for k, v in params.items() if k != "sessionId"}
        if command in self.CHILD:
            params["element"] = params.pop("id")
        self._id += 1
        text = json.dumps([0, self._id, name, params]).encode()
        try:
            self._socket.sendall(str(len(text)).encode() + b":" + text)
        except OSError as error:
            raise Hung(f"Firefox's connection broke: {error}") from None
        while True:
            kind, number, error, result = self._receive()
            if kind == 1 and number == self._id:
                break
        if error:
            # The error as its value too, which Selenium's handler reads
            # (and fails on None).
            return {"status": error["error"], "message": error.get("message", ""), "value": error}
        if command == Command.NEW_SESSION:
            return {"value": result}
        if isinstance(result, dict) and set(result) == {"value"}:
            return result
        return {"value": result}

    def quit_browser(self):
        """Has Firefox quit as its user would, writing out its profile."""
        self._id += 1
        text = json.dumps([0, self._id, "Marionette:Quit", {"flags": ["eAttemptQuit"]}]).encode()
        self._socket.sendall(str(len(text)).encode() + b":" + text)
        try:
            while self._receive()[:2] != [1, self._id]:
                pass
        except Hung:
            pass  # it closed the connection first

    def close(self):
        self._socket.close()


class Browser:
    """A running browser: `driver` is its Selenium WebDriver."""

    def __init__(self, engine, proxy=None, headed=False):
        if engine not in ENGINES:
            raise ValueError(f"no such engine: {engine!r} (one of {', '.join(ENGINES)})")
        if headed and engine == "webkit":
            raise ValueError("MiniBrowser runs on an X server of its own")
        self.engine = engine
        self.proxy = proxy
        self.headed = headed
        self.driver = None
        self._processes = []  # killed last first
        self._connection = None
        self._service = None
        self._frame = None
        self._log = None
        self._home = tempfile.TemporaryDirectory(prefix=f"kazune-{engine}-")
        self.home = self._home.name
        self._reaper = subprocess.Popen([sys.executable, "-c", _REAPER, self.home], stdin=subprocess.PIPE,
                                        text=True, start_new_session=True)
        self._env = dict(os.environ, HOME=self.home, TMPDIR=self.home, XDG_RUNTIME_DIR=self.home,
                         XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                         XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                         XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        os.chmod(self.home, 0o700)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        getattr(self, "_start_" + self.engine)()
        if self._connection is None:
            self._time_out_commands()

    def _watch(self, process):
        """Has `process` and its group killed when the browser closes, or
        when the test dies first."""
        self._processes.append(process)
        self._reaper.stdin.write(f"+ {process.pid}\n")
        self._reaper.stdin.flush()

    def _time_out_commands(self):
        """A command to a driver spoken to over HTTP gets an answer within
        COMMAND_TIMEOUT, or raises Hung."""
        connection = self.driver.command_executor
        execute = connection.execute

        def execute_or_hang(command, params):
            try:
                return execute(command, params)
            except (urllib3.exceptions.TimeoutError, urllib3.exceptions.ProtocolError) as error:
                raise Hung(f"{self.engine}'s driver did not answer: {error}") from None
        connection.execute = execute_or_hang

    # Chromium.
    def _start_chromium(self):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--no-sandbox", "--disable-dev-shm-usage") + (() if self.headed else ("--headless=new",)):
            options.add_argument(argument)
        # A profile in the browser's home, where a restart finds it.
        options.add_argument("--user-data-dir=" + os.path.join(self.home, "profile"))
        if self.proxy:
            options.add_argument(f"--proxy-server=http://{self.proxy}")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # No session bus but the test's: the browser would otherwise start
        # one of its own, which outlives it.
        if not self.headed:
            self._env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        self._service = webdriver.chrome.service.Service(
            "/usr/bin/chromedriver", env=self._env, popen_kw={"preexec_fn": _die_with_parent})
        self.driver = webdriver.Chrome(service=self._service, options=options)
        self._watch(self._service.process)

    # Firefox.
    FIREFOX_PREFS = {
        # Marionette on a port of the system's choosing, which it writes
        # into the profile.
        "marionette.port": 0,
        # Nothing of its own from the network, no first-run pages.
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "browser.startup.page": 0,
        "browser.aboutwelcome.enabled": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        "datareporting.healthreport.uploadEnabled": False,
        "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.disabledForTesting": True,
        "app.normandy.enabled": False,
        "browser.safebrowsing.update.enabled": False,
        "browser.safebrowsing.malware.enabled": False,
        "browser.safebrowsing.phishing.enabled": False,
        "extensions.update.enabled": False,
        "extensions.getAddons.cache.enabled": False,
        "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False,
        "browser.newtabpage.enabled": False,
        "browser.region.network.url": "",
        "browser.search.update": False,
        "services.settings.server": "http://127.0.0.1:9/",
        "messaging-system.rsexperimentloader.enabled": False,
        "app.shield.optoutstudies.enabled": False,
        # What the page writes to its console goes to the browser's output,
        # where errors() finds it.
        "devtools.console.stdout.content": True,
    }

    def _start_firefox(self):
        profile = os.path.join(self.home, "profile")
        os.makedirs(profile, exist_ok=True)
        proxy = {}
        if self.proxy:
            host, port = self.proxy.rsplit(":", 1)
            proxy = {"network.proxy.type": 1, "network.proxy.http": host, "network.proxy.http_port": int(port)}
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            for name, value in {**self.FIREFOX_PREFS, **proxy}.items():
                prefs.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        if not self.headed:
            self._env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        self._env["MOZ_CRASHREPORTER_DISABLE"] = "1"
        # Room for the largest page size a test asks for, framed.
        self._env["MOZ_HEADLESS_WIDTH"] = "1500"
        self._env["MOZ_HEADLESS_HEIGHT"] = "1150"
        if self._log is None:
            self._log = open(os.path.join(self.home, "firefox.log"), "wb+")
            self._log_read = 0
        headless = [] if self.headed else ["--headless"]
        firefox = _start(["/usr/bin/firefox-esr", "--marionette", *headless, "--no-remote",
                          "--profile", profile, "about:blank"],
                         env=self._env, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        self._watch(firefox)
        self._firefox = firefox
        port_file = os.path.join(profile, "MarionetteActivePort")
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if firefox.poll() is not None:
                raise RuntimeError(f"Firefox ended as it started (status {firefox.returncode})")
            if time.monotonic() > deadline:
                raise RuntimeError(f"Firefox's Marionette did not start in {START_TIMEOUT} s")
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
                self._connection = MarionetteConnection(port)
                break
            except (OSError, ValueError):
                time.sleep(0.1)
        self.driver = webdriver.Remote(command_executor=self._connection, options=webdriver.FirefoxOptions())

    # WebKitGTK.
    def _start_webkit(self):
        # An X server of its own: it writes the display it took.
        xvfb = _start(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self._watch(xvfb)
        self._env["DISPLAY"] = ":" + _read_line(xvfb, "Xvfb")
        # A session bus of its own, which goes with it.
        bus = _start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                      "--address=unix:path=" + os.path.join(self.home, "bus")],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=self._env)
        self._watch(bus)
        self._env["DBUS_SESSION_BUS_ADDRESS"] = _read_line(bus, "dbus-daemon")
        self._env.pop("WAYLAND_DISPLAY", None)
        self._env["GDK_BACKEND"] = "x11"
        self._service = webdriver.webkitgtk.service.Service(
            "/usr/bin/WebKitWebDriver", env=self._env, popen_kw={"preexec_fn": _die_with_parent})
        self._service.start()
        self._watch(self._service.process)
        self._start_webkit_session()

    def _start_webkit_session(self):
        """A MiniBrowser, started by the driver for its new session."""
        options = webdriver.WebKitGTKOptions()
        options.binary_location = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
        options.add_argument("--automation")
        if self.proxy:
            # Chromium and Firefox go past their proxy to these themselves.
            options.add_argument(f"--proxy=http://{self.proxy}")
            options.add_argument("--ignore-host=localhost")
            options.add_argument("--ignore-host=127.0.0.0/8")
            options.add_argument("--ignore-host=::1")
        self.driver = webdriver.Remote(command_executor=self._service.service_url, options=options)
        # Room for the largest page size a test asks for, framed.
        self.driver.set_window_rect(x=0, y=0, width=1500, height=1150)

    # What the page reported.
    # A page served to a browser that keeps no log a test can read
    # (MiniBrowser, driven, writes none, and leaves its settings, the one
    # that would write the console out among them, to the driver), or one
    # that mixes its own messages into it (Firefox), gets this script first
    # in its <head>: it keeps the page's errors, failed loads and
    # console.error calls where errors() reads them.
    RECORDER = """<script>(function () {
    const errors = window.__pageErrors = [];
    addEventListener('error', function (event) {
        const what = event.target && event.target !== window
            ? 'failed to load ' + (event.target.src || event.target.href) : event.message;
        errors.push(what + (event.filename ? ' (' + event.filename + ':' + event.lineno + ')' : ''));
    }, true);
    addEventListener('unhandledrejection', function (event) {
        errors.push('unhandled rejection: ' + event.reason);
    });
    const error = console.error;
    console.error = function () {
        errors.push(Array.prototype.join.call(arguments, ' '));
        return error.apply(this, arguments);
    };
})();</script>"""

    @property
    def needs_recorder(self):
        return self.engine != "chromium"

    def errors(self):
        """The errors the page reported since the last call."""
        if self.engine == "chromium":
            return [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        recorded = self.driver.execute_script(
            "const errors = window.__pageErrors || []; window.__pageErrors = []; return errors")
        if self.engine == "firefox":
            # Firefox also writes the page's script errors to its output;
            # its console.error lines there are mostly its own modules'
            # (Remote Settings and the like), so the page's come from the
            # recorder.
            self._log.flush()
            with open(self._log.name, "rb") as log:
                log.seek(self._log_read)
                text = log.read()
            # Only whole lines; the rest is read next time.
            text = text[:text.rfind(b"\n") + 1]
            self._log_read += len(text)
            recorded += [line for line in text.decode(errors="replace").splitlines()
                         if line.startswith("JavaScript error: http")]
        return recorded

    # The page's size. Chromium emulates a device of the size (`mobile`: a
    # phone's or tablet's, which takes the page's viewport width). Firefox
    # and MiniBrowser will not make their windows narrower than about
    # 450-500 px, so there the page is shown in a frame of the size, in a
    # page of its own, and the driver works inside the frame; a frame's
    # viewport is the frame, as a phone's is its screen.
    def resize(self, width, height, mobile):
        if self.engine == "chromium":
            self.driver.execute_cdp_cmd(
                "Emulation.setDeviceMetricsOverride",
                {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
            return
        if self._frame is None:
            self._frame = (width, height)
            self.load(self.driver.current_url)
            return
        self._frame = (width, height)
        self.driver.switch_to.default_content()
        self.driver.execute_script(
            "const frame = document.getElementById('page');"
            "frame.style.width = arguments[0] + 'px'; frame.style.height = arguments[1] + 'px'", width, height)
        self.driver.switch_to.frame(self.driver.find_element(By.ID, "page"))

    def unsize(self):
        """Back to the browser's own window."""
        if self.engine == "chromium":
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        elif self._frame is not None:
            self._frame = None
            self.driver.switch_to.default_content()

    def load(self, url):
        """Goes to `url`, at the size resize() set last."""
        if self._frame is None:
            self.driver.get(url)
            return
        width, height = self._frame
        self.driver.switch_to.default_content()
        frame = (f'<!DOCTYPE html><html><body style="margin:0">'
                 f'<iframe id="page" src="{url}" style="display:block;border:0;'
                 f'width:{width}px;height:{height}px"></iframe></body></html>')
        self.driver.get("data:text/html;charset=utf-8," + urllib.parse.quote(frame))
        self.driver.switch_to.frame(self.driver.find_element(By.ID, "page"))

    def restart(self):
        """Quits the browser as its user would and starts it again on the
        same profile, which finds what the last one kept; but a MiniBrowser
        keeps an automation session's data in memory only, and starts
        again with nothing."""
        self._frame = None
        if self.engine == "webkit":
            # The same driver, X server and bus; a new MiniBrowser.
            self.driver.quit()
            self._start_webkit_session()
            self._time_out_commands()
            return
        if self.engine == "firefox":
            self._connection.quit_browser()
            self._connection.close()
            self._connection = None
            self._firefox.wait(START_TIMEOUT)
            self._forget(self._firefox)
            # Firefox removes its port file as it quits, and writes it again
            # once the new Marionette listens.
            if os.path.exists(os.path.join(self.home, "profile", "MarionetteActivePort")):
                raise RuntimeError("Firefox did not quit cleanly")
        else:
            self.driver.quit()
            self._service.stop()
            self._forget(self._service.process)
            self._service = None
        self.driver = None
        self._start()

    def _forget(self, process):
        """A process of the browser's that has ended."""
        self._processes.remove(process)
        self._reaper.stdin.write(f"- {process.pid}\n")
        self._reaper.stdin.flush()

    def close(self):
        """Ends the browser and everything started for it; its home goes."""
        if self._reaper is None:
            return
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        if self._service is not None:
            try:
                self._service.stop()
            except Exception:
                pass
            self._service = None
        for process in reversed(self._processes):
            _kill(process)
            if process.stdout:
                process.stdout.close()
            self._reaper.stdin.write(f"- {process.pid}\n")
        self._processes = []
        if self._log is not None:
            self._log.close()
            self._log = None
        self._home.cleanup()
        self._reaper.stdin.close()
        try:
            self._reaper.wait(10)
        except subprocess.TimeoutExpired:
            self._reaper.kill()
            self._reaper.wait()
        self._reaper = None
