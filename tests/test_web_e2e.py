#!/usr/bin/env python3
"""velmar-web's page in a real headless Chromium, driven through
chromium-driver (WebDriver) with Debian's python3-selenium, with no X
display: velmar-host's demo on 127.0.0.1 behind velmar-web. The page shows
the cells velmar-drive's screen shows, its flashing fields flash, and keys
pressed in the browser give the host the block velmar-drive's script gives
for the same keys, and the block the window itself (velmar, on a private
Xvfb, keys sent with xdotool) gives. The page's picture has the window's
palette and cell grid. Keys typed faster than the server reads a page all
arrive; a zoomed grid scrolls to every column; a reload, a dropped network
(a loopback proxy the test cuts) or a second tab comes back to the same
terminal; a stopped or full server and a host that cannot be reached are
said in the status line and the title; a login address clicked on another
site works once. VELMAR_WEB, VELMAR_HOST, VELMAR_DRIVE
and VELMAR_WINDOW name the programs; CHROMIUM and CHROMEDRIVER the browser
and its driver."""

import http.server
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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
from test_drive_client import HostProcess, environment_without_display, unused_port  # noqa: E402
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
LABEL_COLUMNS = 11  # the demo form's labels lie in columns 2 to 10
COLOUR_SLACK = 8  # per channel: the page and the window draw the same colours


class WebProcess(HostProcess):
    """velmar-web on a loopback port (a free one unless listen names one) in
    front of a host, with further options; its log is read and it is
    stopped as the host is."""

    def __init__(self, host_port, *options, listen="127.0.0.1:0"):
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [WEB, "--listen", listen, "--port", str(host_port), "--www", WWW] + list(options),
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

    def picture(self):
        """The window's pixels, taken from the X server with import."""
        shot = subprocess.run(["import", "-window", self.id, "-depth", "8", "ppm:-"], env=self.env, capture_output=True,
                              timeout=WAIT_S)
        return Picture(shot.stdout)

    def measured_picture(self, text_rows):
        """The picture once the form is painted in it: the window paints a
        moment after it takes the form."""
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                return self.picture().measure(text_rows)
            except ValueError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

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


class Picture:
    """An image's pixels (from a binary PPM) and where the screen's cells lie
    in it, measured from the ink of the cells' text: the "=" line of row 1
    gives the columns and the middle of row 1, the tops of the labels of
    rows 7 to 13 the rows. Ink is what is green enough to be the screen's text, so frames,
    menus and status bars around the screen count for nothing."""

    def __init__(self, ppm):
        fields = ppm.split(maxsplit=4)
        if len(fields) < 5 or fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit binary PPM")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = fields[4][:self.width * self.height * 3]

    @classmethod
    def from_png(cls, png):
        return cls(subprocess.run(["convert", "png:-", "-depth", "8", "ppm:-"], input=png, capture_output=True,
                                  timeout=WAIT_S).stdout)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    @staticmethod
    def is_ink(colour):
        r, g, b = colour
        return g >= 96 and g >= r + 64 and g >= b + 64

    def ink_rows(self):
        """Per pixel line, the x of its ink."""
        lines = []
        for y in range(self.height):
            row = self.data[y * self.width * 3:(y + 1) * self.width * 3]
            lines.append([x for x in range(self.width) if self.is_ink(tuple(row[x * 3:x * 3 + 3]))])
        return lines

    def measure(self, text_rows):
        """The cell grid: the left edge and width of a column, the top of
        row 0's capitals, the middle of row 0 and the height of a row;
        text_rows is the screen's text, the demo's form."""
        lines = self.ink_rows()
        counts = [len(xs) for xs in lines]
        widest = max(counts)
        if not widest:
            raise ValueError("no text in the picture")
        rule = [y for y, n in enumerate(counts) if n > widest * 0.9]  # the strokes of the "=" line
        rule_xs = [x for y in rule for x in lines[y]]
        left, right = min(rule_xs), max(rule_xs)
        self.cell_w = (right - left + 1) / text_rows[1].rstrip().count("=")
        self.left = left
        # Bands of lines with ink; each label row starts one.
        # Only the labels' columns, 2 to 10: the parentheses further on
        # reach above the capitals.
        label_right = left + LABEL_COLUMNS * self.cell_w
        label_counts = [sum(1 for x in xs if x < label_right) for xs in lines]
        bands, start = [], None
        for y, n in enumerate(label_counts + [0]):
            if n and start is None:
                start = y
            elif not n and start is not None:
                bands.append((start, y))
                start = None
        # The labels of rows 5 to 13 stand alone, two rows apart: the last
        # four bands spaced evenly at twice the step of rows 2 to 5 are
        # rows 7 to 13 (row 16, three rows on, flashes). The cursor's and
        # the SOM's marks make bands of their own, thin ones.
        tall = (bands[0][1] - bands[0][0]) / 2 if bands else 0
        tops = [b[0] for b in bands if b[0] > max(rule) and b[1] - b[0] >= tall]
        if len(tops) < 4:
            raise ValueError("too few rows of text in the picture")
        row_step = min(b - a for a, b in zip(tops, tops[1:]))
        found = None
        for i in range(len(tops) - 3):
            steps = [tops[i + 1] - tops[i], tops[i + 2] - tops[i + 1], tops[i + 3] - tops[i + 2]]
            slack = row_step / 6  # round capitals reach a little higher than flat ones
            if max(steps) - min(steps) <= slack and abs(steps[0] - 2 * row_step) <= slack:
                found = i
        if found is None:
            raise ValueError("no rows of labels two rows apart")
        self.cell_h = (tops[found + 3] - tops[found]) / 6
        self.top0 = tops[found] - 7 * self.cell_h
        self.middle0 = (min(rule) + max(rule)) / 2 - self.cell_h
        return self

    def first_ink(self, row, col):
        """Where the ink of the character in a cell starts, in cells from
        the grid's corner: (row, column), both from the text's first ink."""
        x0 = int(self.left + col * self.cell_w)
        x1 = int(self.left + (col + 1) * self.cell_w)
        # top0 is where capitals start, a little below the cell's top.
        y0 = int(self.top0 + (row - 0.25) * self.cell_h)
        y1 = int(self.top0 + (row + 0.75) * self.cell_h)
        ink = [(x, y) for y in range(max(0, y0), min(self.height, y1)) for x in range(max(0, x0), x1)
               if self.is_ink(self.pixel(x, y))]
        if not ink:
            return None
        return ((min(y for _, y in ink) - self.top0) / self.cell_h, (min(x for x, _ in ink) - self.left) / self.cell_w)

    def cell_colour(self, row, col, filled, reach=0.4):
        """A blank cell's ground at its middle; a filled cell's text colour,
        the greenest pixel of the middle of the cell (reach cells either
        side of the middle)."""
        cx = self.left + (col + 0.5) * self.cell_w
        cy = self.middle0 + row * self.cell_h
        if not filled:
            return self.pixel(int(cx), int(cy))
        box = [self.pixel(x, y) for x in range(int(cx - self.cell_w * reach), int(cx + self.cell_w * reach) + 1)
               for y in range(int(cy - self.cell_h * reach), int(cy + self.cell_h * reach) + 1)]
        return max(box, key=lambda c: c[1] - max(c[0], c[2]))


REPEATED_BLOCK = "(a repeat)"
HEX_LINE = re.compile(r"^(\[\d+\])?\s+((?:[0-9A-F]{2} )*[0-9A-F]{2})$")


def blocks(host):
    """The bytes, in hexadecimal, of every block the host received: the
    lines of bytes under each block's line of the trace. A block the
    terminal sent again, for a poll that crossed the host's answer to it, is
    no block of its own: the host says so on the line after its bytes and
    ignores it."""
    lines = host.text().splitlines()
    found = []
    for i, line in enumerate(lines):
        if BLOCK_LINE not in line:
            continue
        hex_lines = []
        after = ""
        for following in lines[i + 1:]:
            match = HEX_LINE.match(following)
            if not match:
                after = following
                break
            hex_lines.append(match.group(2))
        if REPEATED_BLOCK not in after:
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


def start_browser(profile):
    """Headless Chromium with a profile of its own in a 1200 x 800 window."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--user-data-dir=" + profile, "--window-size=1200,800", "--no-first-run"]:
        options.add_argument(argument)
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    browser.set_page_load_timeout(WAIT_S)
    browser.set_script_timeout(WAIT_S)
    return browser


TERMINAL_CONNECTED = "terminal connected from"


class Pages:
    """What the tests do with a page: self.browser shows it, self.host is
    the host behind its velmar-web."""

    @classmethod
    def open_browser(cls):
        cls.profile = tempfile.mkdtemp(prefix="velmar-web-chromium-")
        cls.browser = start_browser(cls.profile)

    @classmethod
    def close_browser(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        """The browser, then the class's velmar-web if it has one, then its host."""
        cls.close_browser()
        if getattr(cls, "web", None):
            cls.web.stop()
        cls.host.stop()

    def open_page(self, port=None):
        """A fresh page (its own session) once it shows the demo's form. The
        tab keeps the resume key of an earlier page of the same server in
        its sessionStorage: it goes first, or the page would come back to
        that page's terminal."""
        origin = "http://127.0.0.1:%d" % (port or self.web.port)
        self.browser.get(origin + "/favicon.svg")
        self.browser.execute_script("sessionStorage.clear()")
        self.browser.get(origin + "/")
        self.wait_for_demo_form()
        return self.browser

    def wait_for_demo_form(self):
        WebDriverWait(self.browser, WAIT_S).until(
            lambda b: b.execute_script("return window.velmar && window.velmar.screenText()[5] || ''")
            .find("Name") >= 0)

    def is_open(self):
        return self.browser.execute_script("return !!window.velmar && window.velmar.isOpen()")

    def status_line(self):
        return self.browser.find_element(By.ID, "statusbar").text

    def connections(self):
        """How many terminals have connected to the host so far."""
        return self.host.text().count(TERMINAL_CONNECTED)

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

    def cell(self, row, col):
        return self.browser.find_element(By.CSS_SELECTOR, "#screen span[data-row='%d'][data-col='%d']" % (row, col))

    def read_clipboard(self):
        origin = "http://127.0.0.1:%d" % self.web.port
        self.browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        return self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "navigator.clipboard.readText().then(done, (e) => done('failed: ' + e));")

    def finish_the_interrupted_form(self, page, before, connections):
        """Types the rest of the name begun before the interruption and
        transmits: the block is velmar-drive's for the whole name typed at
        once, and the page's terminal was one host connection throughout
        (connections is the count before the page opened)."""
        ActionChains(page).send_keys("Lovelace").send_keys(Keys.ESCAPE).perform()
        found = wait_for_blocks(self.host, before + 1)
        self.assertGreater(len(found), before, self.host.text()[-2000:])
        self.assertEqual(self.connections(), connections + 1)
        self.assertEqual(found[before], self.drive_block(["cursor 5 13", 'type "Ada Lovelace"', "key transmit"]))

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


class PageTest(Pages, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Pages gone keep their terminals, and so their host sessions, for
        # a while in case they come back.
        cls.host = HostProcess("--trace", "--sessions", "64")
        cls.web = WebProcess(cls.host.port, "--address", "0")
        cls.open_browser()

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

    @unittest.skipUnless(WINDOW, "VELMAR_WINDOW names no window program (a tree without the window)")
    def test_the_page_looks_like_the_window(self):
        # The same screen in both: the demo's form, the cursor where the host left it.
        self.open_page()
        with Drive(program=DRIVE, port=self.host.port, timeout_ms=WAIT_S * 1000, stderr=subprocess.DEVNULL) as drive:
            drive.wait_text("Name", timeout_ms=WAIT_S * 1000)
            screen = drive.screen()
        forms = self.host.text().count(FORM_TAKEN)
        window = WindowProcess(self.host.port)
        try:
            self.assertTrue(wait_for_form(self.host, forms + 1), self.host.text()[-2000:])
            window_picture = window.measured_picture(screen.rows)
        finally:
            window.stop()
        page_picture = Picture.from_png(self.browser.get_screenshot_as_png()).measure(screen.rows)
        # The grid: known characters start in the same cell in both, in cells from the corner.
        for row, col in [(0, 62), (5, 2), (11, 13), (13, 2)]:
            with self.subTest(cell=(row, col)):
                in_window = window_picture.first_ink(row, col)
                in_page = page_picture.first_ink(row, col)
                self.assertIsNotNone(in_window)
                self.assertIsNotNone(in_page)
                self.assertAlmostEqual(in_window[0], row, delta=0.5)
                self.assertAlmostEqual(in_window[1], col, delta=0.5)
                self.assertAlmostEqual(in_page[0], in_window[0], delta=0.3)
                self.assertAlmostEqual(in_page[1], in_window[1], delta=0.3)
        # The palette: the ground of blank cells and the colour of each
        # character's text, cell by cell; flashing rows and the cursor's cell
        # and its neighbours are left out.
        flashing = {9, 16}
        marked = {screen.cursor, screen.som}
        differences = []
        colours = set()
        for row, text in enumerate(screen.rows[:17]):
            if row in flashing:
                continue
            for col, ch in enumerate(text):
                if any(abs(row - r) <= 1 and abs(col - c) <= 1 for r, c in marked):
                    continue
                filled = ch != " "
                page, window = page_picture.cell_colour(row, col, filled), window_picture.cell_colour(row, col, filled)
                colours.add(window)
                if max(abs(a - b) for a, b in zip(page, window)) > COLOUR_SLACK:
                    differences.append(((row, col), ch, page, window))
        self.assertEqual(differences, [])
        self.assertGreaterEqual(len(colours), 2, colours)  # the ground and the normal text
        # The form has no bright text; the cursor's lines above and below its cell are bright.
        page, window = (picture.cell_colour(*screen.cursor, True, reach=0.6)
                        for picture in (page_picture, window_picture))
        self.assertLessEqual(max(abs(a - b) for a, b in zip(page, window)), COLOUR_SLACK, (page, window))
        for colour in colours:
            self.assertGreater(max(abs(a - b) for a, b in zip(colour, window)), COLOUR_SLACK, (colour, window))

    def test_a_drag_selects_cells_and_the_menu_copies_them(self):
        self.open_page()
        with Drive(program=DRIVE, port=self.host.port, timeout_ms=WAIT_S * 1000, stderr=subprocess.DEVNULL) as drive:
            drive.wait_text("Name", timeout_ms=WAIT_S * 1000)
            screen = drive.screen()
        cursor = self.marked("cur")
        columns = self.browser.execute_script("return document.querySelector('#screen .row').children.length")
        cells_of_screen = "".join(row.ljust(columns) for row in screen.rows)

        def text_of(first, last):
            # As the window copies cells: one line per row, no trailing blanks.
            cells = cells_of_screen[first:last + 1]
            start = first
            lines = []
            while cells:
                take = columns - start % columns
                lines.append(cells[:take].rstrip(" "))
                cells, start = cells[take:], start + take
            return "\n".join(lines)

        cases = [
            # One field's label, dragged left to right within a row.
            ((5, 2), (5, 10)),
            # Backwards over a row's end: the row's trailing blanks go, a line feed joins.
            ((4, 20), (3, 60)),
        ]
        for (from_row, from_col), (to_row, to_col) in cases:
            with self.subTest(frm=(from_row, from_col), to=(to_row, to_col)):
                ActionChains(self.browser).click_and_hold(self.cell(from_row, from_col)) \
                    .move_to_element(self.cell(to_row, to_col)).release().perform()
                first, last = sorted([from_row * columns + from_col, to_row * columns + to_col])
                # Drawn in the window's highlight: the selected cells reversed, and only those.
                reversed_cells = self.browser.execute_script(
                    "return Array.from(document.querySelectorAll('#screen span.r'))"
                    ".map(c => Number(c.dataset.row) * %d + Number(c.dataset.col));" % columns)
                self.assertEqual(reversed_cells, list(range(first, last + 1)))
                # Selecting leaves the cursor where it was.
                self.assertEqual(self.marked("cur"), cursor)
                ActionChains(self.browser).context_click(self.cell(from_row, from_col)).perform()
                self.browser.find_element(By.ID, "menu-copy").click()
                self.assertEqual(self.read_clipboard(), text_of(first, last))
        # With nothing selected, the whole screen; a click drops the selection.
        self.cell(20, 40).click()
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#screen span.r"), [])
        ActionChains(self.browser).context_click(self.cell(20, 40)).perform()
        self.browser.find_element(By.ID, "menu-copy").click()
        self.assertEqual(self.read_clipboard(), text_of(0, len(cells_of_screen) - 1))
        # The host writing over a selected cell drops it too: Esc sends the form,
        # the host's answer writes row 5 again.
        ActionChains(self.browser).click_and_hold(self.cell(5, 2)).move_to_element(self.cell(5, 10)).release().perform()
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#screen span.r")), 9)
        ActionChains(self.browser).send_keys(Keys.ESCAPE).perform()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: self.page_rows()[5] != screen.rows[5].rstrip(" "))
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#screen span.r"), [])

    def test_a_double_click_selects_a_word_and_a_triple_click_its_row(self):
        self.open_page()
        cursor = self.marked("cur")
        columns = self.browser.execute_script("return document.querySelector('#screen .row').children.length")
        row = self.page_rows()[5]
        name = row.index("Name")

        def selected():
            return self.browser.execute_script(
                "return Array.from(document.querySelectorAll('#screen span.r'))"
                ".map(c => Number(c.dataset.row) * %d + Number(c.dataset.col));" % columns)

        # Double and triple clicks on the label's second letter: the word
        # (a run of non-blank cells of the row), then the whole row.
        ActionChains(self.browser).double_click(self.cell(5, name + 1)).perform()
        first = 5 * columns + name
        self.assertEqual(selected(), list(range(first, first + len("Name"))))
        # The double click's first click placed the cursor; it goes back.
        WebDriverWait(self.browser, WAIT_S).until(lambda b: self.marked("cur") == cursor)
        time.sleep(1)  # past the double-click time: the next click counts from one
        ActionChains(self.browser).click(self.cell(5, name + 1)).click(self.cell(5, name + 1)) \
            .click(self.cell(5, name + 1)).perform()
        self.assertEqual(selected(), list(range(5 * columns, 6 * columns)))
        WebDriverWait(self.browser, WAIT_S).until(lambda b: self.marked("cur") == cursor)

    def test_keys_the_window_passes_on_are_the_terminals(self):
        # Page Down and F1 to F12 go to the terminal, as the window's key
        # table has them, and not to the browser: no reload, no find; the
        # server takes them (a name it did not know would close the page's
        # socket). Tab is not the terminal's and keeps the browser's action.
        self.open_page()
        self.browser.execute_script(
            "window.pressed = []; window.addEventListener('keydown', "
            "(e) => window.pressed.push([e.key, e.ctrlKey, e.defaultPrevented]));")
        keys = [Keys.PAGE_DOWN] + [getattr(Keys, "F%d" % n) for n in range(1, 13)]
        actions = ActionChains(self.browser)
        for key in keys:
            actions.send_keys(key)
        actions.key_down(Keys.CONTROL).send_keys(Keys.F5).key_up(Keys.CONTROL).send_keys(Keys.TAB).perform()
        WebDriverWait(self.browser, WAIT_S).until(
            lambda b: len(b.execute_script("return window.pressed || []")) >= len(keys) + 3)
        pressed = [(key, ctrl, prevented)
                   for key, ctrl, prevented in self.browser.execute_script("return window.pressed") if key != "Control"]
        self.assertEqual(pressed, [("PageDown", False, True)] + [("F%d" % n, False, True) for n in range(1, 13)] +
                         [("F5", True, True), ("Tab", False, False)])
        # The page is the same page and its socket still open once the server has read them.
        self.assertEqual(self.page_rows()[5].find("Name"), 2)
        self.cell(7, 15).click()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: self.marked("cur") == (7, 15))
        self.assertTrue(self.browser.execute_script("return window.velmar.isOpen()"))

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

    def test_zoomed_in_every_column_can_be_reached(self):
        # Zoomed beyond the tab the grid scrolls, and from its first column:
        # centred by its box it would start left of the frame, out of reach.
        self.browser.set_window_size(1200, 800)
        page = self.open_page()

        def font_size():
            return float(page.find_element(By.ID, "screen").value_of_css_property("font-size")[:-2])
        for _ in range(3):
            before = font_size()
            ActionChains(page).key_down(Keys.CONTROL).send_keys("=").key_up(Keys.CONTROL).perform()
            WebDriverWait(page, WAIT_S).until(lambda b: font_size() > before)
        ends = page.execute_script("""
            const frame = document.getElementById("frame");
            const rows = document.querySelectorAll("#screen .row");
            const cell = (row, col) => rows[row].children[col].getBoundingClientRect();
            const box = frame.getBoundingClientRect();
            const left = box.left + frame.clientLeft, top = box.top + frame.clientTop;
            const view = {left, top, right: left + frame.clientWidth, bottom: top + frame.clientHeight};
            const last = [rows.length - 1, rows[0].children.length - 1];
            frame.scrollTo(0, 0);
            const first = cell(0, 0);
            frame.scrollTo(frame.scrollWidth, frame.scrollHeight);
            const end = cell(...last);
            return {view, first: {left: first.left, top: first.top}, end: {right: end.right, bottom: end.bottom},
                    wider: frame.scrollWidth > frame.clientWidth, higher: frame.scrollHeight > frame.clientHeight};
            """)
        self.assertTrue(ends["wider"] and ends["higher"], ends)
        self.assertGreaterEqual(ends["first"]["left"], ends["view"]["left"], ends)
        self.assertGreaterEqual(ends["first"]["top"], ends["view"]["top"], ends)
        self.assertLessEqual(ends["end"]["right"], ends["view"]["right"], ends)
        self.assertLessEqual(ends["end"]["bottom"], ends["view"]["bottom"], ends)

    def test_a_reload_comes_back_to_the_same_terminal(self):
        # Half the form typed, the tab reloaded: the same screen, then the
        # rest typed gives the block of the whole, over one host connection.
        connections = self.connections()
        before = len(blocks(self.host))
        page = self.open_page()
        self.cell(5, 13).click()
        ActionChains(page).send_keys("Ada ").perform()
        WebDriverWait(page, WAIT_S).until(lambda b: self.page_rows()[5].endswith("Ada"))
        rows, cursor = self.page_rows(), self.marked("cur")
        page.refresh()
        WebDriverWait(page, WAIT_S).until(lambda b: self.is_open())
        self.assertEqual(self.page_rows(), rows)
        self.assertEqual(self.marked("cur"), cursor)
        self.assertNotIn("new one", self.status_line())
        self.finish_the_interrupted_form(page, before, connections)
    def test_a_paste_says_how_much_was_typed_and_left_out(self):
        cases = [
            ("Ada Lovelace", "Pasted 12 characters"),
            # One screen at most: the page cuts off the rest, and the note counts it.
            ("0123456789" * 215, "Pasted 2000 characters; 150 left out"),
        ]
        for text, note in cases:
            with self.subTest(note=note):
                page = self.open_page()
                self.put_on_clipboard(text)
                ActionChains(page).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()
                shown = page.find_element(By.ID, "note")
                try:
                    WebDriverWait(page, WAIT_S).until(lambda b: shown.text == note)
                except Exception:
                    self.fail("the note never said %r: %r" % (note, shown.text))
                self.assertTrue(self.is_open())


# A form of one field of more cells than a test types into it, so that the
# cursor stays within it and the block holds every character typed.
TYPING_SCREEN = """{clear}
{at 0 0}{protect}KEYS AT ANY SPEED
{at 2 0}{field}{sp 1040}
{at 2 0}{field}{som}
"""
TYPED_AT_ONCE = 1000


class TypingTest(Pages, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velmar-web-typing-")
        screen = os.path.join(cls.folder, "typing.screen")
        with open(screen, "w") as f:
            f.write(TYPING_SCREEN)
        cls.host = HostProcess("--trace", screen)
        cls.web = WebProcess(cls.host.port)
        cls.open_browser()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_keys_typed_at_full_speed_all_reach_the_host_in_order(self):
        # 2000 keys pressed as fast as the browser takes them, far beyond the
        # rate the server reads a page at: each of them in the host's blocks,
        # in order, and the page's session still open. The text never
        # repeats within a stretch, so a key lost, doubled or out of place shows.
        alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
        text = "".join(alphabet[(i * 7 + i // len(alphabet)) % len(alphabet)] for i in range(2 * TYPED_AT_ONCE))
        page = self.browser
        page.get("http://127.0.0.1:%d/" % self.web.port)
        typed = []
        for start in range(0, len(text), TYPED_AT_ONCE):
            # The form, blank, with the cursor at its start: the host's
            # screen again after the last block.
            WebDriverWait(page, WAIT_S).until(
                lambda b: b.execute_script("return window.velmar && window.velmar.screenText()[0] || ''")
                .startswith("KEYS") and self.page_rows()[2] == "" and self.marked("cur") == (2, 0))
            part = text[start:start + TYPED_AT_ONCE]
            ActionChains(page).send_keys(part).send_keys(Keys.ESCAPE).perform()
            typed.append(part)
            # Block by block the host shows what it received.
            deadline = time.monotonic() + 4 * WAIT_S
            while len(self.fields()) < len(typed) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(self.fields(), typed)
            self.assertTrue(self.is_open())

    def fields(self):
        """The text of each block's field, from the host's report (the
        trace's line of the block says it again)."""
        return re.findall(r'^ +field 1, steady: "([^"]*)"$', self.host.text(), re.M)


class Proxy:
    """A loopback TCP proxy in front of velmar-web that the test can cut,
    as a network drops: every connection through it ends at once, and until
    it is mended new ones are closed as soon as they come."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.upstream = 0
        self.lock = threading.Lock()
        self.pairs = []
        self.down = False
        self.closed = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                if self.down or not self.upstream:
                    raise OSError("cut")
                server = socket.create_connection(("127.0.0.1", self.upstream), timeout=START_S)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            client.settimeout(None)
            with self.lock:
                self.pairs.append((client, server))
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        # Each socket is the source of one pump: that pump closes it.
        source.close()

    def cut(self):
        with self.lock:
            self.down = True
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for end in pair:
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def mend(self):
        self.down = False

    def close(self):
        self.closed = True
        self.cut()
        self.thread.join(WAIT_S)
        self.listener.close()


class ConnectionTest(Pages, unittest.TestCase):
    """The page's WebSocket to velmar-web lost, refused and taken back; each
    test starts velmar-web processes of its own in front of one host."""

    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess("--trace", "--sessions", "16")
        cls.open_browser()

    def tearDown(self):
        # A page left behind would go on knocking at a server that is gone.
        self.browser.get("about:blank")

    def start_web(self, *options, **named):
        web = WebProcess(self.host.port, *options, **named)
        self.addCleanup(web.stop)
        return web

    def wait_for_status(self, wanted):
        try:
            WebDriverWait(self.browser, WAIT_S).until(lambda b: wanted in self.status_line())
        except Exception:
            self.fail("the status line never said %r: %r" % (wanted, self.status_line()))

    def test_a_dropped_network_comes_back_to_the_same_terminal(self):
        proxy = Proxy()
        self.addCleanup(proxy.close)
        web = self.start_web("--server-name", "127.0.0.1:%d" % proxy.port)
        proxy.upstream = web.port
        connections = self.connections()
        before = len(blocks(self.host))
        page = self.open_page(proxy.port)
        self.cell(5, 13).click()
        ActionChains(page).send_keys("Ada ").perform()
        WebDriverWait(page, WAIT_S).until(lambda b: self.page_rows()[5].endswith("Ada"))
        rows = self.page_rows()
        proxy.cut()
        # While the network is down the page says it is, and its title does
        # not claim a connection it has not.
        self.wait_for_status("Lost the connection to velmar-web; trying again")
        self.assertNotIn("[CONNECTED]", page.title)
        self.assertFalse(self.is_open())
        proxy.mend()
        # Back by itself, on the same terminal, host connection and screen.
        WebDriverWait(page, 4 * WAIT_S).until(lambda b: self.is_open())
        self.assertEqual(self.page_rows(), rows)
        self.assertTrue(page.title.endswith("[CONNECTED]"), page.title)
        self.finish_the_interrupted_form(page, before, connections)
    def test_a_second_tab_with_the_key_takes_the_terminal_over(self):
        web = self.start_web()
        origin = "http://127.0.0.1:%d" % web.port
        first = self.browser.current_window_handle
        page = self.open_page(web.port)
        self.cell(5, 13).click()
        ActionChains(page).send_keys("Ada").perform()
        WebDriverWait(page, WAIT_S).until(lambda b: self.page_rows()[5].endswith("Ada"))
        rows = self.page_rows()
        # A duplicated tab starts with a copy of the first one's sessionStorage.
        stored = page.execute_script("return Object.entries(sessionStorage)")
        page.switch_to.new_window("tab")
        try:
            page.get(origin + "/favicon.svg")
            page.execute_script("for (const [k, v] of arguments[0]) sessionStorage.setItem(k, v);", stored)
            page.get(origin + "/")
            WebDriverWait(page, WAIT_S).until(lambda b: self.is_open())
            self.assertEqual(self.page_rows(), rows)
            second = page.current_window_handle
            page.switch_to.window(first)
            # The first says why and stays closed: trying again would take the
            # terminal back, and so on between the two.
            self.wait_for_status("another page took this terminal over; reload the page")
            time.sleep(3)  # beyond the page's first pause before it tries again
            self.assertIn("another page took this terminal over", self.status_line())
            self.assertEqual(web.text().count(" opened ("), 1, web.text())
            page.switch_to.window(second)
            self.assertTrue(self.is_open())
        finally:
            if page.current_window_handle != first:
                page.close()
            page.switch_to.window(first)

    def test_a_stopped_server_leaves_the_page_offline_and_trying_again(self):
        for stop in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=stop.name):
                web = self.start_web()
                page = self.open_page(web.port)
                self.assertTrue(page.title.endswith("[CONNECTED]"), page.title)
                web.process.send_signal(stop)
                web.process.wait(WAIT_S)
                self.wait_for_status("trying again")
                self.assertNotIn("[CONNECTED]", page.title)
                self.assertTrue(page.title.endswith("[offline]"), page.title)

    def test_a_full_server_says_so(self):
        web = self.start_web("--max-sessions", "1")
        first = self.browser.current_window_handle
        self.open_page(web.port)
        self.browser.switch_to.new_window("tab")
        try:
            self.browser.get("http://127.0.0.1:%d/" % web.port)
            self.wait_for_status("velmar-web serves 1 terminal")
            self.wait_for_status("trying again")
            self.assertFalse(self.is_open())
        finally:
            self.browser.close()
            self.browser.switch_to.window(first)
        self.assertTrue(self.is_open())

    def test_the_reason_the_link_is_down_stays_whole_in_a_narrow_tab(self):
        # No host on the port: the page shows the failed attempt's reason
        # with its advice, all of it on the screen, at a common width.
        web = self.start_web("--port", str(unused_port()))
        self.browser.set_window_size(1000, 800)
        self.addCleanup(self.browser.set_window_size, 1200, 800)
        self.browser.get("http://127.0.0.1:%d/" % web.port)
        reason = self.browser.find_element(By.ID, "reason")
        WebDriverWait(self.browser, WAIT_S).until(lambda b: "Connect now" in reason.text)
        self.assertEqual(self.browser.find_element(By.ID, "link").text, "Disconnected")
        shown = self.browser.execute_script("""
            const state = document.getElementById("state"), box = state.getBoundingClientRect();
            return {cut: state.scrollWidth > state.clientWidth || state.scrollHeight > state.clientHeight,
                    inside: box.left >= 0 && box.right <= innerWidth && box.bottom <= innerHeight};""")
        self.assertEqual(shown, {"cut": False, "inside": True}, reason.text)

    def test_a_login_link_clicked_on_another_site(self):
        # The one-time address on a page of another site: the click reaches
        # the terminal, connected; the same address clicked again in a
        # browser without that login's cookies (the address passed on to
        # someone else) is refused.
        folder = tempfile.mkdtemp(prefix="velmar-web-token-")
        self.addCleanup(shutil.rmtree, folder, True)
        token_file = os.path.join(folder, "token")
        fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, ("e2e-" + secrets.token_hex(16) + "\n").encode())
        os.close(fd)
        listen = "127.0.0.1:%d" % unused_port()
        self.start_web("--token-file", token_file, listen=listen)
        printed = subprocess.run([WEB, "--print-login-url", "--token-file", token_file, "--listen", listen],
                                 capture_output=True, text=True, timeout=WAIT_S, env=environment_without_display())
        self.assertEqual(printed.returncode, 0, printed.stderr)
        login = printed.stdout.strip()
        self.assertTrue(login.startswith("http://%s/?token=" % listen), login)
        other = LinkSite(login)
        self.addCleanup(other.close)

        def click():
            self.browser.get("http://localhost:%d/" % other.port)
            self.browser.find_element(By.ID, "login").click()
        click()
        WebDriverWait(self.browser, WAIT_S).until(lambda b: b.current_url == "http://%s/" % listen and self.is_open())
        self.wait_for_demo_form()
        self.browser.execute_cdp_cmd("Network.clearBrowserCookies", {})
        click()
        WebDriverWait(self.browser, WAIT_S).until(
            lambda b: b.current_url.startswith("http://%s/" % listen) and b.execute_script(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return document.readyState === 'complete' && n ? n.responseStatus : 0"))
        self.assertEqual(self.browser.execute_script(
            "return performance.getEntriesByType('navigation')[0].responseStatus"), 401)
        self.assertFalse(self.is_open())


class LinkSite:
    """A site of its own origin (localhost, another port) with one page that
    links to an address."""

    def __init__(self, address):
        import html
        page = ('<!DOCTYPE html><title>Links</title><a id="login" href="%s">Velmar</a>' %
                html.escape(address)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
