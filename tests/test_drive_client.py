#!/usr/bin/env python3
"""Tests of the Python client of velmar-drive and of its example, with no X
display: velmar-host on 127.0.0.1 plays the host, the real velmar-drive the
terminal. VELMAR_DRIVE and VELMAR_HOST name the two programs."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_DIR = os.path.join(SOURCE, "tools", "velmar-drive")
EXAMPLE = os.path.join(CLIENT_DIR, "examples", "demo_order.py")
sys.path.insert(0, CLIENT_DIR)
import velmar_drive  # noqa: E402
from velmar_drive import Drive, DriveError  # noqa: E402

DRIVE = os.environ.get("VELMAR_DRIVE", "velmar-drive")
HOST = os.environ.get("VELMAR_HOST", "velmar-host")
HOST_START_S = 5
EXAMPLE_TIMEOUT_S = 120
SCREEN_TIMEOUT_MS = 10000

# A host that takes the order but leaves the price out of its confirmation.
PRICE_DROPPED = """\
screen inline order form
{clear}
{at 0 0}{protect}TEST HOST{at 0 62}Order entry form
{at 5 0}{sp 720}
{at 5 2}{protect}Name     : {field}{sp 30}
{at 7 2}{protect}Company  : {field}{sp 30}
{at 9 2}{protect}Quantity : {field}{sp 6}
{at 11 2}{protect}Price    : ${field}{sp 10}
{at 13 2}{protect}Remark   : {field}{sp 40}
{at 5 13}{field}{som}
end
screen inline order received
{clear}
{at 0 0}{protect}TEST HOST{at 0 64}Order received
{at 5 4}Name         : {echo 1}
{at 6 4}Company      : {echo 2}
{at 7 4}Quantity     : {echo 3}
{at 8 4}Price        : $
{at 9 4}Remark       : {echo 5}
{at 14 47}{som}
end
"""


def environment_without_display():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return env


class HostProcess:
    """velmar-host on a free loopback port."""

    def __init__(self, *args):
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen([HOST, "--port", "0"] + list(args), stdout=self.output,
                                        stderr=subprocess.STDOUT, env=environment_without_display())
        self.port = 0
        deadline = time.monotonic() + HOST_START_S
        while time.monotonic() < deadline and not self.port:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.text())
            self.port = int(found.group(1)) if found else 0
            time.sleep(0.05)
        if not self.port:
            self.stop()
            raise RuntimeError("velmar-host did not start:\n" + self.text())

    def text(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")

    def text_with(self, wanted, timeout_s=10):
        """The report once it holds wanted, or as it is after timeout_s: the
        host writes its report before it waits, a moment after it sends."""
        deadline = time.monotonic() + timeout_s
        while wanted not in self.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.text()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def unused_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ExampleTest(unittest.TestCase):
    def run_example(self, host):
        return subprocess.run([sys.executable, EXAMPLE, "--drive", DRIVE, "--port", str(host.port)],
                              capture_output=True, text=True, timeout=EXAMPLE_TIMEOUT_S,
                              env=environment_without_display())

    def test_demo_order_is_confirmed_with_every_field(self):
        host = HostProcess()
        self.addCleanup(host.stop)
        result = self.run_example(host)
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        self.assertIn("confirmed with every field", result.stdout)
        # The host saw the fields as typed; "#" goes as the host's pound code.
        self.assertIn('field 1, steady: "Ada Lovelace"', host.text())
        self.assertIn('field 4, steady: "99.50"', host.text())

    def test_host_that_drops_the_price_fails_the_example_with_the_difference(self):
        with tempfile.NamedTemporaryFile("w", suffix=".script", delete=False) as script:
            script.write(PRICE_DROPPED)
        self.addCleanup(os.unlink, script.name)
        host = HostProcess(script.name)
        self.addCleanup(host.stop)
        result = self.run_example(host)
        self.assertEqual(result.returncode, 1, result.stderr + result.stdout)
        self.assertIn("row 8 column 19: expected '$99.50', actual '$'", result.stderr)
        self.assertIn(" 0|TEST HOST", result.stderr)  # the whole screen follows

    def test_no_host_listening_ends_the_example_with_three(self):
        result = subprocess.run([sys.executable, EXAMPLE, "--drive", DRIVE, "--port", str(unused_port())],
                                capture_output=True, text=True, timeout=EXAMPLE_TIMEOUT_S,
                                env=environment_without_display())
        self.assertEqual(result.returncode, 3, result.stderr)


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess()
        self.addCleanup(self.host.stop)
        self.drive = Drive(program=DRIVE, port=self.host.port, stderr=subprocess.DEVNULL)
        self.addCleanup(self.drive.close)
        self.drive.wait_text("Order entry form", timeout_ms=SCREEN_TIMEOUT_MS)

    def test_screen_reply_becomes_rows_cursor_som_status_and_connection(self):
        screen = self.drive.screen()
        self.assertEqual(len(screen.rows), 25)
        self.assertEqual(screen.text(0, 62, 16), "Order entry form")
        self.assertEqual(screen.find("Order entry form"), (0, 62))
        self.assertIsNone(screen.find("not on the screen"))
        self.assertEqual(screen.cursor, (5, 13))
        self.assertEqual(screen.som, (5, 13))
        self.assertEqual(screen.status, 0x60)
        self.assertTrue(screen.connected)

    def test_failures_raise_with_the_drivers_code_and_the_driver_goes_on(self):
        cases = [
            ("a bad command", lambda: self.drive.key("no-such-key"), velmar_drive.EXIT_USAGE, "line"),
            ("a failed expectation", lambda: self.drive.expect_text(0, 62, "Other form"),
             velmar_drive.EXIT_EXPECTATION, 'expected "Other form"'),
            ("a failed cursor expectation", lambda: self.drive.expect_cursor(9, 9),
             velmar_drive.EXIT_EXPECTATION, "9 9"),
            ("a wait that times out", lambda: self.drive.wait_text("never", timeout_ms=200),
             velmar_drive.EXIT_TIMEOUT, "never"),
            # Quotes and backslashes reach the driver as one string, not as a bad command.
            ("a wait for quoted text", lambda: self.drive.wait_text('no "such" \\ text', timeout_ms=200),
             velmar_drive.EXIT_TIMEOUT, "such"),
        ]
        for name, call, code, text in cases:
            with self.subTest(name):
                with self.assertRaises(DriveError) as caught:
                    call()
                self.assertEqual(caught.exception.code, code)
                self.assertIn(text, str(caught.exception))
        self.drive.expect_status(0x60)  # still answering

    def test_typed_text_with_quotes_arrives_as_typed(self):
        typed = 'say "hi" now'
        self.drive.cursor(5, 13)
        self.drive.type(typed)
        self.drive.expect_text(5, 13, typed)
        self.drive.expect_cursor(5, 13 + len(typed))
        self.drive.key("transmit")
        self.drive.wait_text("Order received", timeout_ms=SCREEN_TIMEOUT_MS)
        wanted = 'field 1, steady: "say "hi" now"'
        self.assertIn(wanted, self.host.text_with(wanted))

    def test_braces_arrive_as_written_not_as_the_terminal_number(self):
        typed = "user{n}"
        self.drive.cursor(5, 13)
        self.drive.type(typed)
        self.drive.expect_text(5, 13, typed)
        self.assertEqual(self.drive.screen().text(5, 13, len(typed)), typed)

    def test_close_ends_the_driver_with_zero(self):
        self.assertEqual(self.drive.close(), 0)
        with self.assertRaises(DriveError) as caught:
            self.drive.screen()
        self.assertEqual(caught.exception.code, velmar_drive.EXIT_TIMEOUT)


class BrokenDriverTest(unittest.TestCase):
    def test_driver_that_never_answers_is_stopped_after_a_bounded_wait(self):
        with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as fake:
            fake.write("#!/bin/sh\nexec sleep 60\n")
        self.addCleanup(os.unlink, fake.name)
        os.chmod(fake.name, 0o700)
        drive = Drive(program=fake.name, timeout_ms=100)
        self.addCleanup(drive.close)
        with self.assertRaises(DriveError) as caught:
            drive.screen()
        self.assertEqual(caught.exception.code, velmar_drive.EXIT_TIMEOUT)
        self.assertIn("no reply", str(caught.exception))


    def test_driver_that_cannot_start_raises_a_usage_error(self):
        with self.assertRaises(DriveError) as caught:
            Drive(program="/nonexistent-directory/velmar-drive")
        self.assertEqual(caught.exception.code, velmar_drive.EXIT_USAGE)
        self.assertIn("cannot start /nonexistent-directory/velmar-drive", str(caught.exception))


class QuoteTest(unittest.TestCase):
    def test_strings_are_escaped_as_the_script_language_reads_them(self):
        cases = [("plain", '"plain"'), ('a "b"', '"a \\"b\\""'), ("a\\b", '"a\\\\b"'),
                 ("x\ny\tz", '"x\\ny\\tz"'), ("\x01\x7f", '"\\x01\\x7F"'), ("\u00a35", '"\u00a35"'),
                 ("{n} {x}", '"\\{n} \\{x}"')]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(velmar_drive.quote(text), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
