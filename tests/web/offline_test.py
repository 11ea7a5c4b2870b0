"""The page as an installable app that works offline, in a headless Chromium:
its manifest and icons, the service worker's cache (every file of the site,
the page and a drill with the server stopped, also after the browser
restarts), a new build replacing the old cache of its own folder only, and
the page without a service worker where a browser offers none.
    /usr/bin/python3 offline_test.py SITE_FOLDER CMAKE SITE_CACHE_SCRIPT [unittest options]
Each test serves its own copies of the site from folders below the server's
root; a "new build" is a changed copy whose sw.js is written again by
SITE_CACHE_SCRIPT, as the build writes it."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

SITE, CMAKE, SITE_CACHE = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
del sys.argv[1:4]
PROBLEM = re.compile(r"^(\d+)\+(\d+)\+(\d+)\+(\d+)=(\d+)$")
# A name that reaches this machine but is not localhost: plain http there
# is not a secure context, as on a school's own network.
LAN_HOST = "kazune-lan.test"

home = None
root = None
server = None
driver = None


class Server:
    """Python's static server on 127.0.0.1, serving `root`; stopped and
    started again on the same port."""

    def __init__(self):
        self.process = None
        self.port = 0

    def start(self):
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
             "--directory", root],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        port = re.search(r" port (\d+)", line)
        if not port:
            self.stop()
            raise RuntimeError(f"the static server did not start: {line!r}")
        self.port = int(port.group(1))

    def stop(self):
        if self.process:
            self.process.kill()
            self.process.wait()
            self.process.stdout.close()
            self.process = None


def start_browser():
    """Chromium on the test's own profile, which outlives the browser: a
    browser started again finds what the last one kept."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     f"--user-data-dir={os.path.join(home, 'profile')}",
                     f"--host-resolver-rules=MAP {LAN_HOST} 127.0.0.1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service("/usr/bin/chromedriver",
                      env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:", HOME=home, TMPDIR=home))
    return webdriver.Chrome(service=service, options=options)


def setUpModule():
    global home, root, server, driver
    home = tempfile.mkdtemp(prefix="kazune-offline-")
    root = os.path.join(home, "www")
    os.mkdir(root)
    server = Server()
    server.start()
    try:
        driver = start_browser()
    except Exception:
        server.stop()
        raise


def tearDownModule():
    if driver:
        driver.quit()
    server.stop()
    shutil.rmtree(home, ignore_errors=True)


def png_header(path):
    """Width, height and whether the PNG at `path` has no transparency (no
    alpha channel and no tRNS chunk)."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    width, height, _, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, colour in (0, 2) and b"tRNS" not in data


def build_again(folder):
    """Writes folder/sw.js again, as a build does after a change."""
    subprocess.run([CMAKE, f"-DSITE={folder}", "-P", SITE_CACHE], check=True)


class OfflineTest(unittest.TestCase):
    def setUp(self):
        driver.get_log("browser")
        self.expected_errors = re.compile(r"$^")

    def tearDown(self):
        if not server.process:
            server.start()
        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE" and not self.expected_errors.search(entry["message"])]
        self.assertEqual(errors, [], "the page reported errors")

    def copy_site(self, path):
        """A copy of the site at `path` below the server's root; returns its
        folder and its address."""
        folder = os.path.join(root, path)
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
        # What the page gets from here on comes from its service worker's
        # cache, not from the browser's HTTP cache, which holds the files as
        # the server gave them.
        driver.execute_cdp_cmd("Network.clearBrowserCache", {})
        # With the server gone, the browser's check for a new sw.js fails,
        # and says so; nothing else may fail.
        self.expected_errors = re.compile(r"sw\.js")

    def wait(self, timeout=10):
        return WebDriverWait(driver, timeout, poll_frequency=0.05)

    def open(self, address):
        driver.get(address)
        self.wait().until(lambda d: d.find_element(By.ID, "start").is_enabled())
        self.assertEqual(driver.title, "かずね")

    def open_controlled(self, address):
        """Opens the page and waits for its service worker to have cached
        the site and to control the page."""
        self.open(address)
        self.wait().until(lambda d: d.execute_script(
            "return navigator.serviceWorker.controller !== null"))

    def caches(self):
        """Every cache of the origin: {name: [URL, ...]}. Opening a cache
        makes it anew if the worker has just deleted it: each is opened only
        if it is still there the moment before."""
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
                const all = {};
                for (const name of await caches.keys()) {
                    if (await caches.has(name))
                        all[name] = (await (await caches.open(name)).keys()).map(request => request.url).sort();
                }
                return all;
            })().then(done, error => done(String(error)));""")

    def page_caches(self, address):
        return {name: urls for name, urls in self.caches().items() if name.startswith(f"kazune {address} ")}

    def fetch_text(self, name):
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(response => response.text()).then(done, error => done('failed: ' + error));""",
                                           name)

    def drill(self):
        """A drill with the keys: Enter reads a problem (without sound, at
        once), the digits chosen with the arrows, Enter again."""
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

    def test_manifest_and_icons(self):
        folder, address = self.copy_site("manifest/kazune")
        self.open(address)
        answer = driver.execute_cdp_cmd("Page.getAppManifest", {})
        self.assertEqual(answer["errors"], [])
        self.assertEqual(answer["url"], address + "manifest.json")
        manifest = json.loads(answer["data"])
        for key, value in [("name", "かずね"), ("lang", "ja"), ("display", "standalone")]:
            self.assertEqual(manifest.get(key), value, key)
        # Relative, so the app is the folder the page lies in, wherever
        # that is.
        for key in ("start_url", "scope"):
            self.assertNotRegex(manifest[key], r"^/|:", key)
            self.assertEqual(urllib.parse.urljoin(answer["url"], manifest[key]), address, key)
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

        # Chromium finds nothing that stops the page being installed.
        self.open_controlled(address)
        errors = driver.execute_cdp_cmd("Page.getInstallabilityErrors", {})["installabilityErrors"]
        self.assertEqual(errors, [])

    def test_works_offline_after_one_visit(self):
        global driver
        folder, address = self.copy_site("offline/kazune")
        self.open_controlled(address)
        # One cache for the page, with every file of the site.
        cached = self.page_caches(address)
        self.assertEqual(len(cached), 1, cached)
        self.assertEqual(list(cached.values())[0], self.site_urls(folder, address))

        self.stop_server()
        for restart in (False, True):
            with self.subTest(browser_restarted=restart):
                if restart:
                    driver.quit()
                    driver = start_browser()
                    driver.execute_cdp_cmd("Network.clearBrowserCache", {})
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

    # New builds, one after the other: the change, the file it touches and
    # what that file then holds. A changed file alone must make a new
    # version; a new file must be cached with no list edited by hand.
    NEW_BUILDS = [
        ("a changed file", "page.css", "a", "/* the new build */\n"),
        ("a new file", "extra.txt", "w", "a file of the new build\n"),
    ]

    def test_new_build_replaces_the_old_cache(self):
        # Two copies of the page on one server: the one updated, and a
        # neighbour in another folder whose cache the updates leave alone.
        neighbour, neighbour_address = self.copy_site("neighbour/kazune")
        self.open_controlled(neighbour_address)
        neighbour_caches = self.page_caches(neighbour_address)
        folder, address = self.copy_site("school/kazune")
        self.open_controlled(address)

        for change, name, mode, text in self.NEW_BUILDS:
            with self.subTest(change=change):
                old = self.page_caches(address)
                self.assertEqual(len(old), 1, old)
                with open(os.path.join(folder, name), mode) as file:
                    file.write(text)
                build_again(folder)

                # The next visit installs it, and the old cache goes.
                self.open(address)
                try:
                    self.wait(20).until(
                        lambda d: (lambda c: len(c) == 1 and c.keys() != old.keys())(self.page_caches(address)))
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

    def test_no_service_worker_on_plain_http_elsewhere(self):
        _, address = self.copy_site("lan/kazune")
        address = address.replace("127.0.0.1", LAN_HOST)
        self.open(address)
        self.assertEqual(driver.execute_script("return [isSecureContext, 'serviceWorker' in navigator]"),
                         [False, False])
        self.drill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
