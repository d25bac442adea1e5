"""A small client for velmar-drive --stdio, in Python's standard library only.

    from velmar_drive import Drive

    with Drive(port=10001) as drive:
        drive.wait_text("Order entry form", at=(0, 62))
        drive.cursor(5, 13)
        drive.type("Ada Lovelace")
        drive.key("transmit")
        drive.wait_text("Order received", timeout_ms=10000)
        assert drive.screen().text(5, 19, 12) == "Ada Lovelace"

Each method sends one command and reads its one JSON reply. A reply with
"ok": false raises DriveError, which carries the driver's message and its
code (1 an expectation failed, 2 a bad command, 3 a time-out or no
connection); the driver itself goes on, so a caller may catch it and carry
on. Every read of a reply is bounded: a driver that does not answer in time
raises DriveError with code 3 and is stopped.
"""

import json
import os
import re
import select
import subprocess
import time

EXIT_EXPECTATION = 1
EXIT_USAGE = 2
EXIT_TIMEOUT = 3

# The driver's own default for a wait, and what a reply may take beyond the
# wait it answers (the driver's start, a busy machine).
DEFAULT_WAIT_MS = 5000
REPLY_MARGIN_MS = 10000


class DriveError(Exception):
    """A command failed; code is the exit code a script would have given."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


class Screen:
    """The terminal's screen as one `screen` reply shows it."""

    def __init__(self, reply):
        self.rows = list(reply["rows"])
        self.cursor = tuple(reply["cursor"])
        self.som = tuple(reply["som"])
        self.status = reply["status"]
        self.connected = reply["connected"]

    def row(self, row):
        """The row's text, padded with blanks to the screen's width."""
        return self.rows[row].ljust(80)

    def text(self, row, column, length):
        """length characters from (row, column), trailing blanks removed."""
        return self.row(row)[column:column + length].rstrip()

    def find(self, text):
        """(row, column) of the first place the text shows, or None."""
        for number, line in enumerate(self.rows):
            at = line.find(text)
            if at >= 0:
                return number, at
        return None

    def __str__(self):
        lines = ["%2d|%s" % (number, line) for number, line in enumerate(self.rows)]
        lines.append("cursor %d %d, SOM %d %d, status 0x%02X, %s" % (
            self.cursor + self.som + (self.status, "connected" if self.connected else "not connected")))
        return "\n".join(lines)


# What quote() must escape; a text without any is quoted as it is.
_NEEDS_ESCAPE = re.compile(r'[\x00-\x1f"\\{\x7f]')


def quote(text):
    """A script string: quotes, backslashes and controls escaped, and braces,
    so that "{n}" is that text and not the terminal's number."""
    if not _NEEDS_ESCAPE.search(text):
        return '"' + text + '"'
    out = ['"']
    for ch in text:
        if ch in '"\\{':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02X" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class Drive:
    """One velmar-drive --stdio process and its terminal's connection."""

    def __init__(self, program=None, host="127.0.0.1", port=10001, qlsa=None, address=None,
                 timeout_ms=None, trace=False, stderr=None):
        """Starts the driver. program defaults to $VELMAR_DRIVE, else
        velmar-drive on the PATH. stderr is where the driver's reports go
        (inherited when None)."""
        program = program or os.environ.get("VELMAR_DRIVE") or "velmar-drive"
        args = [program, "--host", host, "--port", str(port), "--stdio"]
        if qlsa is not None:
            args += ["--qlsa", str(qlsa)]
        if address is not None:
            args += ["--address", str(address)]
        if timeout_ms is not None:
            args += ["--timeout-ms", str(timeout_ms)]
        if trace:
            args.append("--trace")
        # Commands wait for the connection up to the driver's limit.
        self._connect_ms = timeout_ms if timeout_ms is not None else 30000
        try:
            self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        except OSError as error:
            raise DriveError("cannot start %s: %s" % (program, error.strerror), EXIT_USAGE) from None
        self._pending = b""

    # -- the commands ------------------------------------------------------

    def wait_text(self, text, at=None, timeout_ms=None):
        line = "wait-text " + quote(text)
        if at is not None:
            line += " at %d %d" % at
        return self._wait(line, timeout_ms)

    def wait_quiet(self, ms, timeout_ms=None):
        return self._wait("wait-quiet %d" % ms, timeout_ms, ms)

    def cursor(self, row, column):
        return self.command("cursor %d %d" % (row, column))

    def type(self, text):
        return self.command("type " + quote(text))

    def key(self, name):
        return self.command("key " + name)

    def function(self, number):
        return self.command("function %d" % number)

    def expect_text(self, row, column, text):
        return self.command("expect-text %d %d %s" % (row, column, quote(text)))

    def expect_cursor(self, row, column):
        return self.command("expect-cursor %d %d" % (row, column))

    def expect_status(self, status):
        return self.command("expect-status 0x%02X" % status)

    def sleep(self, ms):
        return self.command("sleep %d" % ms, ms)

    def save(self, path):
        return self.command("save " + quote(path))

    def screen(self):
        return Screen(self.command("screen"))

    # -- the line ------------------------------------------------------------

    def command(self, line, wait_ms=0):
        """Sends one command line and returns its reply as a dict; raises
        DriveError when the reply says it failed."""
        reply = self.send(line, wait_ms)
        if not reply.get("ok"):
            raise DriveError(reply.get("error", "no error text"), reply.get("code", EXIT_USAGE))
        return reply

    def send(self, line, wait_ms=0):
        """Sends one command line and returns its reply, failed or not."""
        if "\n" in line:
            raise ValueError("one command a line")
        if self._process.poll() is not None:
            raise DriveError("velmar-drive has ended (exit %d)" % self._process.returncode, EXIT_TIMEOUT)
        try:
            self._process.stdin.write(line.encode("utf-8") + b"\n")
            self._process.stdin.flush()
        except BrokenPipeError:
            raise DriveError("velmar-drive has ended", EXIT_TIMEOUT) from None
        # A command before the connection waits for it first.
        return self._read_reply(self._connect_ms + wait_ms + REPLY_MARGIN_MS)

    def close(self, timeout_s=10):
        """Ends the driver with quit and returns its exit code."""
        if self._process.poll() is None:
            try:
                self._process.stdin.write(b"quit\n")
                self._process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self._process.wait(timeout_s)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process.stdout.close()
        return self._process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _wait(self, line, timeout_ms, extra_ms=0):
        if timeout_ms is not None:
            line += " timeout %d" % timeout_ms
        return self.command(line, (timeout_ms or DEFAULT_WAIT_MS) + extra_ms)

    def _read_reply(self, limit_ms):
        deadline = time.monotonic() + limit_ms / 1000.0
        fd = self._process.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self._process.kill()
                raise DriveError("velmar-drive gave no reply within %d ms" % limit_ms, EXIT_TIMEOUT)
            chunk = os.read(fd, 65536)
            if not chunk:
                raise DriveError("velmar-drive ended without a reply", EXIT_TIMEOUT)
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return json.loads(line.decode("utf-8"))
