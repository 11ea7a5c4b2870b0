"""The page as an installable app that works offline, in a browser engine
(Chromium, Firefox or WebKitGTK, driven as browsers.py says): its manifest
and icons, the service worker's cache (every file of the site, the page and
a drill with the server stopped, also after the browser restarts), a new
build replacing the old cache of its own folder only, and the page without a
service worker where a browser offers none.
    /usr/bin/python3 offline_test.py SITE_FOLDER CMAKE SITE_CACHE_SCRIPT ENGINE [unittest options]
Each test serves its own copies of the site from folders below the server's
root; a "new build" is a changed copy whose sw.js is written again by
SITE_CACHE_SCRIPT, as the build writes it.
What each engine allows here:
- Chromium alone says what it makes of the manifest and whether the page
  can be installed (DevTools' Page.getAppManifest and
  Page.getInstallabilityErrors); Firefox installs no web apps, and
  WebKitGTK, like Safari, reads the manifest only as it adds a page to the
  home screen, which no WebDriver command does. There the test reads the
  manifest as the page finds it.
- Chromium's HTTP cache can be emptied (DevTools); WebDriver has no such
  command, and neither MiniBrowser nor Firefox without system access offers
  one. So the copy the offline drill uses is served with no-store: no
  engine's HTTP cache holds it, and what the page gets with the server
  stopped comes from the service worker or from nowhere. The copy a new
  build changes is served as a static server serves it, but for its page:
  its files stay in Firefox's HTTP cache when the server stops, and there
  the changed and the new file of a build are what shows that the page's
  files come from the new cache.
- WebKitGTK's automation session answers no request from an HTTP cache:
  a file fetched three times, fresh by its date, is fetched from the server
  three times (Firefox fetches it once). So there a worker that took a new
  build's files from the HTTP cache (fetching them without cache: 'reload')
  gets the new files all the same; Chromium and Firefox see that fault.
- WebKitGTK cannot be restarted on its profile: MiniBrowser keeps an
  automation session's data in memory only. One started again by the same
  WebKitWebDriver, with the same home, has no service worker and loads
  nothing with the server stopped, and no site's data is ever written
  under its home (Chromium's and Firefox's profiles hold their workers and
  caches, and a restarted one works offline)."""
import collections
import functools
import http.server
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

import browsers

SITE, CMAKE, SITE_CACHE = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
ENGINE = sys.argv[4]
del sys.argv[1:5]
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
# A name that is not localhost, reached through the test's server as an
# HTTP proxy: plain http there is not a secure context, as on a school's own
# network.
LAN_HOST = "kazune-lan.test"
# The folders below the server's root whose files are served with no-store
# (see the top); the pages themselves (index.html) go with no-store in every
# folder, so that no HTTP cache can answer a page opened with the server
# stopped. A new build does not change them: the stale files a new build
# must not take from the HTTP cache are the others.
NO_STORE = ("offline/",)

home = None
root = None
# How many times the server has sent each path, whole (a 200).
sent = collections.Counter()
sent_lock = threading.Lock()
server = None
browser = None
driver = None


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the files of the server's root as they are, also when asked as
    a proxy (by their whole address), but for a browser that keeps no log
    the test can read: its pages get the browser's error recorder first in
    their <head>. The pages, and every file in the NO_STORE folders, go
    with no-store."""

    def do_GET(self):
        if self.path.startswith("http://"):
            # As a proxy, for the test's own addresses only.
            address = urllib.parse.urlsplit(self.path)
            if address.hostname not in (LAN_HOST, "127.0.0.1"):
                return self.send_error(502, "not an address of the test's")
            self.path = urllib.parse.urlunsplit(("", "", address.path, address.query, ""))
        path = self.translate_path(self.path)
        if os.path.isdir(path) and self.path.split("?")[0].endswith("/"):
            path = os.path.join(path, "index.html")
        if browser is None or not browser.needs_recorder or not path.endswith(".html") or not os.path.isfile(path):
            return super().do_GET()
        with open(path, "rb") as page:
            text = page.read().replace(b"<head>", b"<head>\n" + browsers.Browser.RECORDER.encode(), 1)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(text)))
        self.send_header("Last-Modified", self.date_time_string(os.stat(path).st_mtime))
        self.end_headers()
        self.wfile.write(text)

    def send_response(self, code, message=None):
        if code == 200:
            with sent_lock:
                sent[self.path.split("?")[0]] += 1
        super().send_response(code, message)

    def end_headers(self):
        path = self.path.split("?")[0]
        if path.lstrip("/").startswith(NO_STORE) or path.endswith(("/", ".html")):
            self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        """A browser that goes before it has its answer is no error."""
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class Server:
    """A static server on 127.0.0.1, serving `root`; stopped and started
    again on the same port."""

    def __init__(self):
        self.httpd = None
        self.port = 0

    @property
    def running(self):
        return self.httpd is not None

    def start(self):
        self.httpd = QuietServer(("127.0.0.1", self.port), functools.partial(SiteHandler, directory=root))
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None


def start_browser():
    """A browser that fails to start, or hangs as it starts, gets one more
    try with a new profile. The server is its proxy for LAN_HOST."""
    global browser, driver
    try:
        browser = browsers.Browser(ENGINE, proxy=f"127.0.0.1:{server.port}")
    except (RuntimeError, WebDriverException) as failure:
        print(f"\n{ENGINE} did not start ({failure}); once more with a new profile", file=sys.stderr)
        browser = browsers.Browser(ENGINE, proxy=f"127.0.0.1:{server.port}")
    driver = browser.driver


def setUpModule():
    global home, root, server
    home = tempfile.mkdtemp(prefix="kazune-offline-")
    root = os.path.join(home, "www")
    os.mkdir(root)
    # A sound server that is not there, whatever the machine has: the
    # readings end at once, or play to nothing.
    os.environ["PULSE_SERVER"] = "unix:" + os.path.join(home, "no-sound-server")
    server = Server()
    server.start()
    try:
        start_browser()
    except Exception:
        server.stop()
        raise


def tearDownModule():
    if browser:
        browser.close()
    server.stop()
    shutil.rmtree(home, ignore_errors=True)


def fresh_browser_on_hang(test):
    """Firefox now and then stops answering altogether: such a test runs
    once more, in a new browser with a new profile (so with nothing cached).
    A test that fails runs once only."""
    @functools.wraps(test)
    def run(self):
        try:
            return test(self)
        except browsers.Hung as hang:
            global browser
            print(f"\n{ENGINE} stopped answering ({hang.msg}); once more in a new browser", file=sys.stderr)
            browser.close()
            browser = None
            if not server.running:
                server.start()
            start_browser()
            self.setUp()
            return test(self)
    return run


def png_header(path):
    """Width, height and whether the PNG at `path` has no transparency (no
    alpha channel and no tRNS chunk)."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    width, height, _, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, colour in (0, 2) and b"tRNS" not in data


def is_page_cache(name, address):
    """Whether the cache `name` is one of the page at `address` (sw.js names
    its caches after the page's folder and the build's version)."""
    return name.startswith(f"kazune {address} ")


def build_again(folder):
    """Writes folder/sw.js again, as a build does after a change."""
    subprocess.run([CMAKE, f"-DSITE={folder}", "-P", SITE_CACHE], check=True)


class OfflineTest(unittest.TestCase):
    def setUp(self):
        browser.errors()  # what an earlier test left
        self.expected_errors = re.compile(r"$^")

    def tearDown(self):
        if not server.running:
            server.start()
        errors = [error for error in browser.errors() if not self.expected_errors.search(error)]
        self.assertEqual(errors, [], "the page reported errors")

    def copy_site(self, path):
        """A copy of the site at `path` below the server's root; returns its
        folder and its address."""
        folder = os.path.join(root, path)
        shutil.rmtree(folder, ignore_errors=True)  # a try before it
        shutil.copytree(SITE, folder)
        # Put on the server a day ago: the browser's HTTP cache takes such
        # files as fresh for a while, and a new build must not get them
        # from there.
        yesterday = time.time() - 86400
        for directory, _, files in os.walk(folder):
            for name in files:
                os.utime(os.path.join(directory, name), (yesterday, yesterday))
        return folder, f"http://127.0.0.1:{server.port}/{path}/"

    def stop_server(self):
        server.stop()
        self.empty_http_cache()
        # With the server gone, the browser's check for a new sw.js fails,
        # and Chromium says so; nothing else may fail.
        self.expected_errors = re.compile(r"sw\.js")

    def empty_http_cache(self):
        """What the page gets from here on comes from its service worker's
        cache, not from the browser's HTTP cache, which holds the files as
        the server gave them. Only Chromium's can be emptied: elsewhere
        only the copies served with no-store are out of its reach."""
        if ENGINE == "chromium":
            driver.execute_cdp_cmd("Network.clearBrowserCache", {})

    def wait(self, timeout=10):
        return WebDriverWait(driver, timeout, poll_frequency=0.05)

    def open(self, address):
        try:
            driver.get(address)
            self.wait().until(lambda d: d.find_element(By.ID, "start").is_enabled())
        except browsers.Hung:
            raise
        except WebDriverException as error:
            self.fail(f"the page did not load from {address}: {error.msg}")
        self.assertEqual(driver.title, "かずね")

    def open_controlled(self, address):
        """Opens the page and waits for its service worker to have cached
        the site and to control the page."""
        self.open(address)
        self.wait().until(lambda d: d.execute_script(
            "return navigator.serviceWorker.controller !== null"))

    def caches(self):
        """Every cache of the origin: {name: [URL, ...]}. Its contents can
        be read only by opening it, and opening a cache makes it anew if a
        worker has just deleted it: Firefox then keeps an empty cache of
        that name, which nothing deletes. So this is only for a moment when
        no version of the page is taking over; while one may be, only
        page_cache_names() asks."""
        all = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
                const all = {};
                for (const name of await caches.keys())
                    all[name] = (await (await caches.open(name)).keys()).map(request => request.url).sort();
                return all;
            })().then(done, error => done(String(error)));""")
        if not isinstance(all, dict):
            self.fail(f"the caches of {driver.current_url} cannot be read: {all}")
        return all

    def page_caches(self, address):
        return {name: urls for name, urls in self.caches().items() if is_page_cache(name, address)}

    def page_cache_names(self, address):
        """The names of the caches of the page at `address`, read without
        opening any."""
        names = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            caches.keys().then(done, error => done(String(error)));""")
        if not isinstance(names, list):
            self.fail(f"the caches of {driver.current_url} cannot be read: {names}")
        return {name for name in names if is_page_cache(name, address)}

    def fetch_text(self, name):
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(response => response.text()).then(done, error => done('failed: ' + error));""",
                                           name)

    def drill(self):
        """A drill: Enter reads a problem (with no sound server, at once,
        or in WebKitGTK played to an output of nothing), then 3桁 chosen
        and Start clicked."""
        start = driver.find_element(By.ID, "start")
        driver.execute_script("arguments[0].focus()", start)
        ActionChains(driver).send_keys(Keys.ENTER).perform()
        self.wait(30).until(lambda d: start.text == "次へ")
        self.assertProblem(driver.find_element(By.ID, "problem").text, 1)
        Select(driver.find_element(By.ID, "digits")).select_by_visible_text("3桁")
        start.click()
        self.wait(5).until(lambda d: len(d.find_element(By.ID, "problem").text) > 10)
        self.wait(30).until(lambda d: start.text == "次へ")
        self.assertProblem(driver.find_element(By.ID, "problem").text, 3)

    def assertProblem(self, text, digits):
        match = PROBLEM.match(text)
        self.assertIsNotNone(match, f"not a problem: {text!r}")
        numbers = [int(n) for n in match.groups()]
        self.assertEqual(sum(numbers[:4]), numbers[4], text)
        self.assertEqual([len(n) for n in match.groups()[:4]], [digits] * 4, text)

    def site_urls(self, folder, address):
        """The address of every file of the copy in `folder` that the cache
        must hold: all but sw.js."""
        names = []
        for directory, _, files in os.walk(folder):
            names += [os.path.relpath(os.path.join(directory, f), folder) for f in files]
        return sorted(address + name for name in names if name != "sw.js")

    @fresh_browser_on_hang
    def test_manifest_and_icons(self):
        folder, address = self.copy_site("manifest/kazune")
        self.open(address)
        url, text = self.manifest()
        self.assertEqual(url, address + "manifest.json")
        manifest = json.loads(text)
        for key, value in [("name", "かずね"), ("lang", "ja"), ("display", "standalone")]:
            self.assertEqual(manifest.get(key), value, key)
        # Relative, so the app is the folder the page lies in, wherever
        # that is.
        for key in ("start_url", "scope"):
            self.assertNotRegex(manifest[key], r"^/|:", key)
            self.assertEqual(urllib.parse.urljoin(url, manifest[key]), address, key)
        # Every icon is there, at the size it claims, as the server gives it
        # and as the browser decodes it; a mask and an iPad's home screen
        # need opaque ones.
        icons = {}
        for icon in manifest["icons"]:
            purpose = icon.get("purpose", "any")
            with self.subTest(icon=icon["src"]):
                decoded = driver.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    const image = new Image();
                    image.src = arguments[0];
                    image.decode().then(() => done([image.naturalWidth, image.naturalHeight]),
                                        error => done(String(error)));""", icon["src"])
                if icon["type"] == "image/png":
                    width, height, opaque = png_header(os.path.join(folder, icon["src"]))
                    self.assertEqual(icon["sizes"], f"{width}x{height}")
                    self.assertEqual(decoded, [width, height])
                    icons[(purpose, width)] = opaque
                    if purpose == "maskable":
                        self.assertTrue(opaque, "a maskable icon with transparency")
                else:
                    self.assertIsInstance(decoded, list, decoded)
        self.assertIn(("any", 192), icons)
        self.assertIn(("any", 512), icons)
        self.assertIn(("maskable", 512), icons)

        # What an iPad's home screen reads from the page itself.
        head = driver.execute_script("""
            const meta = name => document.querySelector(`meta[name="${name}"]`)?.content;
            return {
                touchIcon: document.querySelector('link[rel="apple-touch-icon"]')?.getAttribute('href'),
                capable: meta('apple-mobile-web-app-capable'),
                title: meta('apple-mobile-web-app-title'),
            };""")
        self.assertEqual((head["capable"], head["title"]), ("yes", "かずね"))
        self.assertNotRegex(head["touchIcon"], r"^/|:")
        self.assertEqual(png_header(os.path.join(folder, head["touchIcon"])), (180, 180, True))

        # The page gets its worker, and Chromium finds nothing that stops
        # the page being installed (the others have no way to say).
        self.open_controlled(address)
        if ENGINE == "chromium":
            errors = driver.execute_cdp_cmd("Page.getInstallabilityErrors", {})["installabilityErrors"]
            self.assertEqual(errors, [])

    def manifest(self):
        """The manifest's address and text, as the browser finds them:
        Chromium says what it made of them, and that it found no errors;
        elsewhere the test follows the page's link."""
        if ENGINE == "chromium":
            answer = driver.execute_cdp_cmd("Page.getAppManifest", {})
            self.assertEqual(answer["errors"], [])
            return answer["url"], answer["data"]
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const link = document.querySelector('link[rel="manifest"]');
            fetch(link.href).then(response => response.text())
                .then(text => done([link.href, text]), error => done([link.href, 'failed: ' + error]));""")

    @fresh_browser_on_hang
    def test_works_offline_after_one_visit(self):
        global driver
        # Served with no-store (NO_STORE): out of every engine's HTTP cache.
        folder, address = self.copy_site("offline/kazune")
        with sent_lock:
            sent.clear()
        self.open_controlled(address)
        # One cache for the page, with every file of the site.
        cached = self.page_caches(address)
        self.assertEqual(len(cached), 1, cached)
        self.assertEqual(list(cached.values())[0], self.site_urls(folder, address))
        # What the page fetches for itself, its code and its clips, came
        # from the server once: the worker kept the page's own copies.
        with sent_lock:
            counts = {url: sent[urllib.parse.urlsplit(url).path] for url in self.site_urls(folder, address)
                      if url.endswith(("/kazune.wasm", "/voice.bin"))}
        self.assertEqual(len(counts), 2, counts)
        self.assertEqual({url: count for url, count in counts.items() if count != 1}, {},
                         "sent more than once, or not at all, on a first visit")

        self.stop_server()
        for restart in (False, True):
            with self.subTest(browser_restarted=restart):
                if restart:
                    if ENGINE == "webkit":
                        self.skipTest("MiniBrowser keeps nothing of an automation session (see the top)")
                    browser.restart()
                    driver = browser.driver
                    self.empty_http_cache()
                self.open(address)
                self.drill()
                # The page reaches nothing beyond its folder, and keeps
                # nothing but its cache.
                resources = driver.execute_script(
                    "return performance.getEntriesByType('resource').map(entry => entry.name)")
                self.assertIn(address + "kazune.wasm", resources)
                self.assertEqual([r for r in resources if not r.startswith(address)], [])
                self.assertEqual(driver.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    indexedDB.databases().then(databases => done(
                        [document.cookie, localStorage.length, sessionStorage.length, databases.length]));"""),
                    ["", 0, 0, 0])

    # New builds, one after the other: the change, the file it touches,
    # what that file then holds, and whether its date stays. A changed file
    # alone must make a new version; a new file must be cached with no list
    # edited by hand. A file changed within the second the browser last
    # fetched it keeps its date to the server: the server confirms the
    # browser's old copy, which must not be what is kept.
    NEW_BUILDS = [
        ("a changed file", "page.css", "a", "/* the new build */\n", False),
        ("a new file", "extra.txt", "w", "a file of the new build\n", False),
        ("a file changed with its date kept", "page.css", "a", "/* a build within the same second */\n", True),
    ]

    @fresh_browser_on_hang
    def test_a_first_visit_reloaded_as_it_loads(self):
        # Reloaded as soon as the page itself has come, while its clips are
        # still coming, before it has written its copies for the worker:
        # the worker still comes, with every file of the site, and nothing
        # kept for it is left behind.
        folder, address = self.copy_site("offline/reloaded")
        driver.get(address)
        self.open_controlled(address)
        cached = self.page_caches(address)
        self.assertEqual(len(cached), 1, cached)
        self.assertEqual(list(cached.values())[0], self.site_urls(folder, address))

    @fresh_browser_on_hang
    def test_new_build_replaces_the_old_cache(self):
        # Two copies of the page on one server: the one updated, and a
        # neighbour in another folder whose cache the updates leave alone.
        neighbour, neighbour_address = self.copy_site("neighbour/kazune")
        self.open_controlled(neighbour_address)
        neighbour_caches = self.page_caches(neighbour_address)
        folder, address = self.copy_site("school/kazune")
        self.open_controlled(address)

        for change, name, mode, text, same_date in self.NEW_BUILDS:
            with self.subTest(change=change):
                old = self.page_caches(address)
                self.assertEqual(len(old), 1, old)
                path = os.path.join(folder, name)
                before = os.stat(path) if same_date else None
                with open(path, mode) as file:
                    file.write(text)
                if same_date:
                    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                build_again(folder)

                # The next visit installs it, and the old cache goes.
                self.open(address)
                try:
                    self.wait(20).until(
                        lambda d: (lambda names: len(names) == 1 and names != old.keys())(
                            self.page_cache_names(address)))
                except Exception:
                    self.fail(f"the old cache is still there or no new one came: {self.page_caches(address)}")
                self.assertEqual(list(self.page_caches(address).values())[0], self.site_urls(folder, address))
                self.assertEqual(self.page_caches(neighbour_address), neighbour_caches)

                # The new content is what is served, with no network.
                self.stop_server()
                try:
                    self.open(address)
                    self.assertTrue(self.fetch_text(name).endswith(text), name)
                    self.drill()
                finally:
                    server.start()

    @fresh_browser_on_hang
    def test_no_service_worker_on_plain_http_elsewhere(self):
        _, address = self.copy_site("lan/kazune")
        address = address.replace("127.0.0.1", LAN_HOST)
        self.open(address)
        self.assertEqual(driver.execute_script("return [isSecureContext, 'serviceWorker' in navigator]"),
                         [False, False])
        self.drill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
