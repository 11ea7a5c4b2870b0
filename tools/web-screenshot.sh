#!/usr/bin/env bash
# Takes the README's screenshots of the page in a headless Chromium, served
# by Python's static server, with a three-digit problem on the display:
#   doc/web-phone.png    at a phone's size, 360 x 640 CSS pixels;
#   doc/web-desktop.png  in a desktop window, 1280 x 800.
# The browser is given no sound server, so the problem shows at once.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build web
tools/build.sh build-page -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake -DKAZUNE_WEB_PAGE=ON >/dev/null
mkdir -p doc
/usr/bin/python3 - build-page/web/site doc <<'PYTHON'
import functools, http.server, os, sys, tempfile, threading, time
sys.path.insert(0, "tests/web")
import browsers
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

site, out = os.path.abspath(sys.argv[1]), sys.argv[2]
server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler, directory=os.path.dirname(site)))
threading.Thread(target=server.serve_forever, daemon=True).start()
address = f"http://127.0.0.1:{server.server_address[1]}/{os.path.basename(site)}/"
home = tempfile.TemporaryDirectory(prefix="kazune-shot-")
os.environ["PULSE_SERVER"] = "unix:" + os.path.join(home.name, "no-sound-server")
browser = browsers.Browser("chromium")
try:
    driver = browser.driver
    for name, width, height, mobile in (("web-phone.png", 360, 640, True), ("web-desktop.png", 1280, 800, False)):
        browser.resize(width, height, mobile)
        browser.load(address)
        wait = WebDriverWait(driver, 30)
        wait.until(lambda d: d.find_element(By.ID, "start").is_enabled())
        Select(driver.find_element(By.ID, "digits")).select_by_visible_text("3桁")
        driver.find_element(By.ID, "start").click()
        wait.until(lambda d: d.find_element(By.ID, "start").text == "次へ")
        time.sleep(0.5)
        driver.save_screenshot(os.path.join(out, name))
        print("wrote", os.path.join(out, name))
finally:
    browser.close()
    server.shutdown()
    home.cleanup()
PYTHON
