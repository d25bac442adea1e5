#!/usr/bin/env python3
"""Key to paint: a typed character, from the key sent to the X server to its
cell's pixels changed on the screen, measured the same way for the window
(velmar) and for velmar-web's page in Chromium, both on the X display this
runs on (bench/run's private Xvfb), each against its own velmar-host demo on
127.0.0.1. The keys go in through the XTest extension (what xdotool's `key`
does, without starting a process for every key) and the pixels are read back
from the root window (what `import` does) as often as the X server answers.
The page also times its own share from the key event's time stamp (the
browser's input pipeline included), with performance.now: to its keydown
handler, to the screen's cells changed by the server's answer, and to the
task after the next frame (a requestAnimationFrame and a message posted from
it), which is when the browser has painted the change; the frame's start
(the requestAnimationFrame) parts the wait for the frame from its work.

The typed character lands on the sign-on form's first field; Left takes the
cursor back, so every measured key repaints the same cell ('a' and 'b' in
turn). Between keys a pause of 20 to 60 ms puts each key at another moment
of the programs' frame clocks.

Usage: bench_keypaint.py OUT.json --window BIN --web BIN --host-program BIN
Writes Google Benchmark's JSON shape, so that bench/summary.py reads it with
the others."""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, XK, display as xdisplay
from Xlib.ext import xtest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WWW = os.path.join(SOURCE, "tools", "velmar-web", "www")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
KEYS = 100            # measured keys for each program
START_S = 15          # a process or a window to appear
SETTLE_S = 0.4        # the screen quiet after a key that is not measured
PAINT_LIMIT_S = 2.0   # a key that paints nothing within this is a failure
TITLE = re.compile(r"Velmar .* \[CONNECTED\]")


def wait_for(what, limit_s, step_s=0.05):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(step_s)
    return None


def quiet_env():
    return dict(os.environ, GDK_BACKEND="x11", NO_AT_BRIDGE="1")


class Process:
    """A child process with its output in a file, ended when done."""

    def __init__(self, args, env=None):
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdout=self.output, stderr=subprocess.STDOUT, env=env or quiet_env())

    def text(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")

    def port(self, pattern):
        found = wait_for(lambda: re.search(pattern, self.text()), START_S)
        if not found:
            self.stop()
            raise RuntimeError("did not start: " + self.text()[-400:])
        return int(found.group(1))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


class Screen:
    """The X display: windows by title, keys through XTest, pixels of the root."""

    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root
        self.net_wm_name = self.display.intern_atom("_NET_WM_NAME")
        self.utf8 = self.display.intern_atom("UTF8_STRING")

    def title_of(self, window):
        try:
            prop = window.get_full_property(self.net_wm_name, self.utf8)
            if prop:
                return prop.value.decode("utf-8", "replace")
            name = window.get_wm_name()
            return name if isinstance(name, str) else ""
        except Exception:  # a window that went away while we looked
            return ""

    def windows(self, window=None, depth=0):
        window = window or self.root
        try:
            children = window.query_tree().children
        except Exception:
            return
        for child in children:
            yield child
            if depth < 2:
                yield from self.windows(child, depth + 1)

    def find(self, title):
        """The largest viewable window whose title matches."""
        best = None
        for window in self.windows():
            try:
                if window.get_attributes().map_state != X.IsViewable or not title.search(self.title_of(window)):
                    continue
                geometry = window.get_geometry()
            except Exception:
                continue
            if not best or geometry.width * geometry.height > best[1]:
                best = (window, geometry.width * geometry.height)
        return best[0] if best else None

    def area(self, window):
        """The window's place on the root: x, y, width, height."""
        geometry = window.get_geometry()
        at = window.translate_coords(self.root, 0, 0)
        return (-at.x, -at.y, geometry.width, geometry.height)

    def grab(self, area):
        x, y, width, height = area
        return self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data

    def key(self, name):
        code = self.display.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.display, X.KeyPress, code)
        xtest.fake_input(self.display, X.KeyRelease, code)
        self.display.sync()

    def click(self, x, y):
        xtest.fake_input(self.display, X.MotionNotify, x=x, y=y)
        xtest.fake_input(self.display, X.ButtonPress, 1)
        xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()

    def focus(self, window):
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.display.sync()


def changed_area(before, after, area):
    """The bounding box, on the root, of the pixels that differ."""
    x, y, width, height = area
    stride = len(before) // height
    rows = [r for r in range(height) if before[r * stride:(r + 1) * stride] != after[r * stride:(r + 1) * stride]]
    if not rows:
        return None
    left, right = width, -1
    for r in rows:
        a, b = before[r * stride:(r + 1) * stride], after[r * stride:(r + 1) * stride]
        first = next(i for i in range(len(a)) if a[i] != b[i]) // 4
        last = next(i for i in range(len(a) - 1, -1, -1) if a[i] != b[i]) // 4
        left, right = min(left, first), max(right, last)
    return (x + left, y + rows[0], right - left + 1, rows[-1] - rows[0] + 1)


def key_to_paint(screen, window_area, keys):
    """Times from each typed key sent to its cell's pixels changed, in ms."""
    # Where a typed character shows: the cell it lands on and the cursor's
    # next place, found from one key that is not measured.
    before = screen.grab(window_area)
    screen.key("a")
    time.sleep(SETTLE_S)
    region = changed_area(before, screen.grab(window_area), window_area)
    if not region:
        raise RuntimeError("a typed key changed nothing on the screen")
    screen.key("Left")
    time.sleep(SETTLE_S)
    times = []
    for n in range(keys):
        base = screen.grab(region)
        start = time.perf_counter()
        screen.key("b" if n % 2 == 0 else "a")
        while screen.grab(region) == base:
            if time.perf_counter() - start > PAINT_LIMIT_S:
                raise RuntimeError("key %d painted nothing within %.0f s" % (n, PAINT_LIMIT_S))
        times.append((time.perf_counter() - start) * 1e3)
        base = screen.grab(region)
        screen.key("Left")
        wait_for(lambda: screen.grab(region) != base, PAINT_LIMIT_S, 0.002)
        time.sleep(random.uniform(0.02, 0.06))
    return times


def measure_window(screen, program, host_program):
    host = Process([host_program, "--port", "0"])
    window = None
    home = tempfile.mkdtemp(prefix="velmar-keypaint-")
    try:
        port = host.port(r"listening on 127\.0\.0\.1:(\d+)")
        window = Process([program, "-h", "127.0.0.1", "-p", str(port), "-connect", "yes"],
                         dict(quiet_env(), HOME=home, XDG_CONFIG_HOME=home))
        shown = wait_for(lambda: screen.find(TITLE), START_S)
        if not shown:
            raise RuntimeError("the window did not connect")
        time.sleep(1.0)  # the demo's form in
        area = screen.area(shown)
        screen.focus(shown)
        # The first click only gives the window the keyboard; the cursor stays.
        screen.click(area[0] + 20, area[1] + 20)
        time.sleep(SETTLE_S)
        return key_to_paint(screen, area, KEYS)
    finally:
        if window:
            window.stop()
        host.stop()
        shutil.rmtree(home, ignore_errors=True)


# The page's own share: from the key event to the task after the frame that
# follows the first change of the screen's cells.
PAGE_TIMER = """
const screen = document.getElementById("screen");
window.keypaint = { times: [], applied: [], dispatched: [], frameStart: [], start: null };
document.addEventListener("keydown", (event) => {
  if (event.key !== "a" && event.key !== "b") return;
  window.keypaint.start = event.timeStamp;
  window.keypaint.dispatched.push(performance.now() - event.timeStamp);
}, true);
new MutationObserver(() => {
  const start = window.keypaint.start;
  if (start === null) return;
  window.keypaint.start = null;
  window.keypaint.applied.push(performance.now() - start);
  requestAnimationFrame(() => {
    window.keypaint.frameStart.push(performance.now() - start);
    const channel = new MessageChannel();
    channel.port1.onmessage = () => window.keypaint.times.push(performance.now() - start);
    channel.port2.postMessage(0);
  });
}).observe(screen, { subtree: true, childList: true, characterData: true, attributes: true });
"""


def measure_page(screen, web_program, host_program):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    host = Process([host_program, "--port", "0"])
    web = browser = None
    profile = tempfile.mkdtemp(prefix="velmar-keypaint-chromium-")
    try:
        port = host.port(r"listening on 127\.0\.0\.1:(\d+)")
        web = Process([web_program, "--listen", "127.0.0.1:0", "--port", str(port), "--www", WWW])
        web_port = web.port(r"listening on http://127\.0\.0\.1:(\d+)/")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                         "--window-position=0,0", "--window-size=1200,800", "--no-first-run",
                         "--password-store=basic"]:
            options.add_argument(argument)
        browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        browser.set_page_load_timeout(START_S)
        browser.get("http://127.0.0.1:%d/" % web_port)
        if not wait_for(lambda: "Name" in (browser.execute_script(
                "return window.velmar && window.velmar.screenText()[5] || ''") or ""), START_S):
            raise RuntimeError("the page did not show the demo's form")
        browser.execute_script(PAGE_TIMER)
        shown = wait_for(lambda: screen.find(TITLE), START_S)
        if not shown:
            raise RuntimeError("the browser's window did not show the page's title")
        screen.focus(shown)
        time.sleep(SETTLE_S)
        times = key_to_paint(screen, screen.area(shown), KEYS)
        timed = browser.execute_script("return window.keypaint") or {}
        return times, {"Frame": timed.get("times", []), "Cells": timed.get("applied", []),
                       "Handler": timed.get("dispatched", []), "FrameStart": timed.get("frameStart", [])}
    finally:
        if browser:
            browser.quit()
        if web:
            web.stop()
        host.stop()
        shutil.rmtree(profile, ignore_errors=True)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def entry(name, times=None, error=None):
    found = {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
             "real_time": 0, "cpu_time": 0, "time_unit": "ms"}
    if error:
        found.update(error_occurred=True, error_message=error)
        return found
    found.update(real_time=statistics.median(times), median_ms=statistics.median(times),
                 p99_ms=percentile(times, 0.99), keys=len(times))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--window", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--host-program", required=True)
    args = parser.parse_args()
    screen = Screen()
    benchmarks = []
    try:
        benchmarks.append(entry("BM_WindowKeyToPaint", measure_window(screen, args.window, args.host_program)))
    except Exception as error:  # reported in the results, the other part still runs
        benchmarks.append(entry("BM_WindowKeyToPaint", error=str(error)))
    try:
        times, page_times = measure_page(screen, args.web, args.host_program)
        benchmarks.append(entry("BM_PageKeyToPaint", times))
        for part in ("Handler", "Cells", "FrameStart", "Frame"):
            name = "BM_PageOwnKeyTo" + part
            timed = page_times[part]
            benchmarks.append(entry(name, timed) if timed else entry(name, error="the page timed no key"))
    except Exception as error:
        benchmarks.append(entry("BM_PageKeyToPaint", error=str(error)))
    with open(args.out, "w") as out:
        json.dump({"context": {}, "benchmarks": benchmarks}, out, indent=1)
    for found in benchmarks:
        print(found["name"], found.get("error_message") or
              "median %.2f ms, p99 %.2f ms, %d keys" % (found["median_ms"], found["p99_ms"], found["keys"]))
    return 0 if not any(found.get("error_occurred") for found in benchmarks) else 1


if __name__ == "__main__":
    sys.exit(main())
