#!/usr/bin/env python3
"""velmar-web's page in a real headless Chromium, driven through
chromium-driver (WebDriver) with Debian's python3-selenium, with no X
display: velmar-host's demo on 127.0.0.1 behind velmar-web. The page shows
the cells velmar-drive's screen shows, its flashing fields flash, and keys
pressed in the browser give the host the block velmar-drive's script gives
for the same keys, and the block the window itself (velmar, on a private
Xvfb, keys sent with xdotool) gives. VELMAR_WEB, VELMAR_HOST, VELMAR_DRIVE
and VELMAR_WINDOW name the programs; CHROMIUM and CHROMEDRIVER the browser
and its driver."""

import os
import re
import shutil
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
from selenium.webdriver.support.ui import WebDriverWait

TESTS = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(TESTS)
sys.path.insert(0, TESTS)
from test_drive_client import HostProcess, environment_without_display  # noqa: E402
from velmar_drive import Drive  # noqa: E402

WEB = os.environ.get("VELMAR_WEB", "velmar-web")
DRIVE = os.environ.get("VELMAR_DRIVE", "velmar-drive")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
WINDOW = os.environ.get("VELMAR_WINDOW", "")
WWW = os.path.join(SOURCE, "tools", "velmar-web", "www")
START_S = 10
WAIT_S = 15
BLOCK_LINE = "term > host block"


class WebProcess(HostProcess):
    """velmar-web on a free loopback port in front of a host; its log is
    read and it is stopped as the host is."""

    def __init__(self, host_port):
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [WEB, "--listen", "127.0.0.1:0", "--port", str(host_port), "--www", WWW],
            stdout=self.output, stderr=subprocess.STDOUT, env=environment_without_display())
        deadline = time.monotonic() + START_S
        found = None
        while time.monotonic() < deadline and not found:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.text())
            time.sleep(0.05)
        self.port = int(found.group(1)) if found else 0
        if not self.port:
            self.stop()
            raise RuntimeError("velmar-web did not start")


class WindowProcess:
    """The window, velmar, on a private Xvfb (a free display of its own
    choosing, no TCP), connected to a host; keys reach it through xdotool."""

    def __init__(self, host_port):
        self.home = tempfile.mkdtemp(prefix="velmar-web-window-")
        self.xvfb = self.window = None
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = self.read_display(read_end)
        os.close(read_end)
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number, HOME=self.home, XDG_CONFIG_HOME=self.home,
                        GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        self.window = subprocess.Popen([WINDOW, "-h", "127.0.0.1", "-p", str(host_port), "-connect", "yes"],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.id = ""
        deadline = time.monotonic() + WAIT_S
        while not self.id and time.monotonic() < deadline and self.window.poll() is None:
            found = self.tool("search", "--onlyvisible", "--pid", str(self.window.pid))
            self.id = found.split()[0] if found.split() else ""
            time.sleep(0.1)
        if not self.id:
            self.stop()
            raise RuntimeError("the window did not show")
        # With no window manager the focus is set directly; the first click
        # only gives the screen the keyboard, the cursor stays.
        self.tool("windowfocus", "--sync", self.id)
        self.tool("mousemove", "--window", self.id, "20", "20", "click", "1")

    @staticmethod
    def read_display(fd):
        import select
        text = b""
        deadline = time.monotonic() + START_S
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(fd, 16) if ready else b""
            if not chunk:
                break
            text += chunk
        return text.decode().strip()

    def tool(self, *args):
        try:
            return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True, text=True,
                                  timeout=WAIT_S).stdout
        except subprocess.TimeoutExpired:
            return ""

    def keys(self, *names):
        self.tool("key", "--delay", "30", *names)

    def type(self, text):
        self.tool("type", "--delay", "30", text)

    def stop(self):
        for process in (self.window, self.xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


HEX_LINE = re.compile(r"^(\[\d+\])?\s+((?:[0-9A-F]{2} )*[0-9A-F]{2})$")


def blocks(host):
    """The bytes, in hexadecimal, of every block the host received: the
    lines of bytes under each block's line of the trace."""
    lines = host.text().splitlines()
    found = []
    for i, line in enumerate(lines):
        if BLOCK_LINE not in line:
            continue
        hex_lines = []
        for following in lines[i + 1:]:
            match = HEX_LINE.match(following)
            if not match:
                break
            hex_lines.append(match.group(2))
        found.append(" ".join(hex_lines))
    return found


FORM_TAKEN = "terminal accepted screen 1 of 2"


def wait_for_form(host, count):
    """Until the host has seen count terminals take the demo's form."""
    deadline = time.monotonic() + WAIT_S
    while host.text().count(FORM_TAKEN) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return host.text().count(FORM_TAKEN) >= count


def wait_for_blocks(host, count):
    deadline = time.monotonic() + WAIT_S
    while len(blocks(host)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return blocks(host)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess("--trace", "--sessions", "16")
        cls.web = WebProcess(cls.host.port)
        cls.profile = tempfile.mkdtemp(prefix="velmar-web-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--user-data-dir=" + cls.profile, "--window-size=1200,800", "--no-first-run"]:
            options.add_argument(argument)
        cls.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.browser.set_page_load_timeout(WAIT_S)
        cls.browser.set_script_timeout(WAIT_S)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.web.stop()
        cls.host.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def open_page(self):
        """A fresh page (its own session) once it shows the demo's form."""
        self.browser.get("http://127.0.0.1:%d/" % self.web.port)
        WebDriverWait(self.browser, WAIT_S).until(
            lambda b: b.execute_script("return window.velmar && window.velmar.screenText()[5] || ''")
            .find("Name") >= 0)
        return self.browser

    def page_rows(self):
        return self.browser.execute_script("return window.velmar.screenText()")

    def marked(self, mark):
        cell = self.browser.find_element(By.CSS_SELECTOR, "#screen span." + mark)
        return (int(cell.get_attribute("data-row")), int(cell.get_attribute("data-col")))

    def put_on_clipboard(self, text):
        origin = "http://127.0.0.1:%d" % self.web.port
        self.browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        error = self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "navigator.clipboard.writeText(arguments[0]).then(() => done(''), (e) => done(String(e)));", text)
        self.assertEqual(error, "")

    def drive_block(self, script):
        """What velmar-drive sends for the keys of a script, run on a
        session of the host of its own."""
        before = len(blocks(self.host))
        with Drive(program=DRIVE, port=self.host.port, timeout_ms=WAIT_S * 1000, stderr=subprocess.DEVNULL) as drive:
            drive.wait_text("Name", timeout_ms=WAIT_S * 1000)
            for line in script:
                drive.command(line)
            # The terminal stays until the host has polled the block.
            found = wait_for_blocks(self.host, before + 1)
        self.assertGreater(len(found), before, self.host.text()[-2000:])
        return found[before]

    def window_block(self, press):
        """What the window sends for keys sent to it with xdotool."""
        before = len(blocks(self.host))
        forms = self.host.text().count(FORM_TAKEN)
        window = WindowProcess(self.host.port)
        try:
            self.assertTrue(wait_for_form(self.host, forms + 1), self.host.text()[-2000:])
            press(window)
            found = wait_for_blocks(self.host, before + 1)
        finally:
            window.stop()
        self.assertGreater(len(found), before, self.host.text()[-2000:])
        return found[before]

    def test_the_page_shows_what_velmar_drive_shows(self):
        self.open_page()
        with Drive(program=DRIVE, port=self.host.port, timeout_ms=WAIT_S * 1000, stderr=subprocess.DEVNULL) as drive:
            drive.wait_text("Name", timeout_ms=WAIT_S * 1000)
            screen = drive.screen()
        self.assertEqual(self.page_rows(), [row.rstrip(" ") for row in screen.rows])
        self.assertEqual(self.marked("cur"), screen.cursor)
        self.assertEqual(self.marked("som"), screen.som)
        status = self.browser.find_element(By.ID, "statusbar").text
        self.assertIn("Connected", status)
        self.assertIn("S:%02X" % screen.status, status)
        self.assertEqual(self.browser.title,
                         "Velmar \u2013 127.0.0.1:%d addr=00 [CONNECTED]" % self.host.port)
        # The page's picture, for the README, when asked for.
        if os.environ.get("VELMAR_WEB_SCREENSHOT"):
            self.assertTrue(self.browser.save_screenshot(os.environ["VELMAR_WEB_SCREENSHOT"]))

    def test_connect_now_disconnect_and_zoom(self):
        self.open_page()
        link = self.browser.find_element(By.ID, "link")
        self.browser.find_element(By.ID, "disconnect").click()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: link.text == "Disconnected")
        self.assertTrue(self.browser.title.endswith("[offline]"), self.browser.title)
        self.browser.find_element(By.ID, "connect").click()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: link.text == "Connected")
        self.assertTrue(self.browser.title.endswith("[CONNECTED]"), self.browser.title)

        def font_size():
            return float(self.browser.find_element(By.ID, "screen").value_of_css_property("font-size")[:-2])
        before = font_size()
        ActionChains(self.browser).key_down(Keys.CONTROL).send_keys("=").key_up(Keys.CONTROL).perform()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: font_size() > before)
        ActionChains(self.browser).key_down(Keys.CONTROL).send_keys("0").key_up(Keys.CONTROL).perform()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: font_size() == before)
        ActionChains(self.browser).key_down(Keys.CONTROL).send_keys("-").key_up(Keys.CONTROL).perform()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: font_size() < before)

    def test_flashing_fields_flash(self):
        self.open_page()
        cell = self.browser.find_element(By.CSS_SELECTOR, "#screen .row:nth-child(17) span.k")
        colours = set()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and len(colours) < 2:
            colours.add(cell.value_of_css_property("color"))
            time.sleep(0.05)
        self.assertEqual(len(colours), 2, colours)
        self.assertIn("rgba(0, 0, 0, 0)", colours)

    def test_keys_in_the_browser_give_velmar_drives_block(self):
        cases = [
            # A click places the cursor; "#" is typed; Esc transmits. The
            # window's cursor gets there with the arrows.
            (lambda page: (page.find_element(By.CSS_SELECTOR, "#screen span[data-row='7'][data-col='15']").click(),
                           ActionChains(page).send_keys("Ada #1").send_keys(Keys.ESCAPE).perform()),
             ["cursor 7 15", 'type "Ada #1"', "key transmit"],
             lambda window: (window.keys("Down", "Down", "Right", "Right"), window.type("Ada #1"),
                             window.keys("Escape"))),
            # Ctrl+C is function key 3, not the browser's copy.
            (lambda page: ActionChains(page).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform(),
             ["function 3"], lambda window: window.keys("ctrl+c")),
            # Return, Home, the arrows, Ctrl+Home and End, as the window's key table has them.
            (lambda page: ActionChains(page).send_keys(Keys.ARROW_DOWN).send_keys(Keys.ARROW_DOWN)
             .send_keys(Keys.HOME).send_keys(Keys.ARROW_RIGHT).key_down(Keys.CONTROL).send_keys(Keys.HOME)
             .key_up(Keys.CONTROL).send_keys(Keys.END).send_keys("Ada").send_keys(Keys.RETURN).send_keys("Engines")
             .send_keys(Keys.ARROW_DOWN).send_keys("7").send_keys(Keys.ARROW_UP).send_keys(Keys.ARROW_LEFT)
             .send_keys(Keys.ESCAPE).perform(),
             ["key down", "key down", "key home", "key right", "key ctrl+home", "key end", 'type "Ada"', "key return",
              'type "Engines"', "key down", 'type "7"', "key up", "key left", "key transmit"],
             lambda window: (window.keys("Down", "Down", "Home", "Right", "ctrl+Home", "End"), window.type("Ada"),
                             window.keys("Return"), window.type("Engines"), window.keys("Down"), window.type("7"),
                             window.keys("Up", "Left", "Escape"))),
        ]
        cases.append(
            # The browser's clipboard pasted with Ctrl+V: line breaks as Return, the pound sign as its key.
            (lambda page: (self.put_on_clipboard("Ada\r\nLovelace \u00a3"),
                           ActionChains(page).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL)
                           .send_keys(Keys.ESCAPE).perform()),
             ['type "Ada"', "key return", 'type "Lovelace #"', "key transmit"], None))
        for press, script, press_window in cases:
            with self.subTest(script=script):
                page = self.open_page()
                before = len(blocks(self.host))
                press(page)
                from_page = wait_for_blocks(self.host, before + 1)
                self.assertGreater(len(from_page), before, self.host.text()[-2000:])
                self.assertEqual(from_page[before], self.drive_block(script))
                if press_window and WINDOW:
                    self.assertEqual(from_page[before], self.window_block(press_window))


if __name__ == "__main__":
    unittest.main(verbosity=2)
