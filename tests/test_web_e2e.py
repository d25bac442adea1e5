#!/usr/bin/env python3
"""velmar-web's page in a real headless Chromium, driven through
chromium-driver (WebDriver) with Debian's python3-selenium, with no X
display: velmar-host's demo on 127.0.0.1 behind velmar-web. The page shows
the cells velmar-drive's screen shows, its flashing fields flash, and keys
pressed in the browser give the host the block velmar-drive's script gives
for the same keys, and the block the window itself (velmar, on a private
Xvfb, keys sent with xdotool) gives. The page's picture has the window's
palette and cell grid. VELMAR_WEB, VELMAR_HOST, VELMAR_DRIVE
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
LABEL_COLUMNS = 11  # the demo form's labels lie in columns 2 to 10
COLOUR_SLACK = 8  # per channel: the page and the window draw the same colours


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

    def cell(self, row, col):
        return self.browser.find_element(By.CSS_SELECTOR, "#screen span[data-row='%d'][data-col='%d']" % (row, col))

    def read_clipboard(self):
        origin = "http://127.0.0.1:%d" % self.web.port
        self.browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        return self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "navigator.clipboard.readText().then(done, (e) => done('failed: ' + e));")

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
