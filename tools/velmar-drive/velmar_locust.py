"""velmar terminals as Locust users: each user is one terminal's operator.

    from locust import task
    from velmar_locust import VelmarUser

    class Operator(VelmarUser):
        @task
        def sign_on(self):
            self.wait_text("SIGN ON")
            self.type("user{n}")
            self.key("transmit")                 # the round trip starts here...
            self.wait_text("Hello user{n},")     # ...and ends when this shows
            self.expect_text(3, 4, "Hello user{n}, you are signed on.")
            self.key("transmit")                 # sign off: a second round trip
            self.wait_text("SIGN ON")

    locust -f signon_locust.py --headless --users 100 --spawn-rate 20 \\
        --run-time 1m --host 127.0.0.1:10001

The users of one Locust process (a worker, or a run without workers) share
one velmar-drive --stdio --terminals N process, started with the first user
and ended with the test or the process; the driver gets SIGTERM from the
kernel when the process that started it dies, so a worker that is killed
leaves no driver behind. The driver runs in a process group of its own, so
that Ctrl+C reaches Locust and not the driver under it: Locust ends the run,
and the users that were waiting for the driver then stop without a failure.

What Locust counts as a request is a round trip: from key("transmit") or
function(n) to the end of the wait_text that follows, which is when the
host's answer shows. Its name is the task's (the method's name), or name=
given to key or function; its response time is in milliseconds. It is
reported when the next key, function, cursor, type or wait_text comes, or
the task ends, so that expect_text after the wait belongs to it: a wait that
times out or an expectation that fails reports it as failed with the
driver's text, and ends the task (Locust runs the next one). A failure
outside a round trip (the first screen never comes) is reported under the
task's name; a connection that cannot be made or is lost is reported as a
failure with its reason, under "connect" when the terminal never had one,
and stops the user.

"{n}" in the texts of type, wait_text and expect_text becomes the user's
terminal number, unique across the workers of a run: the worker's index
(from 0, as the master hands them out) times terminals_per_worker, plus the
user's own number in its worker, from 1. The driver's reports in the
worker's log ("[1018] velmar-drive: connected ...") name the terminal by
the same number (velmar-drive --first-terminal). Numbers are not reused
within a test; a worker that needs more than terminals_per_worker users
says so.

--host is HOST:PORT (port 10001 when left out). Settings, as class
attributes of the user class or from the environment:

    drive              velmar-drive program ($VELMAR_DRIVE, else on the PATH)
    terminals_per_worker  N of --terminals N ($VELMAR_TERMINALS_PER_WORKER, 1000)
    timeout_ms         velmar-drive --timeout-ms: connecting, and the longest
                       wait (30000)
    qlsa, address      velmar-drive --qlsa and --address (0)
"""

import collections
import ctypes
import functools
import json
import logging
import os
import signal
import time

from json.encoder import encode_basestring_ascii

import gevent
from gevent import subprocess
from gevent.event import AsyncResult, Event
from gevent.lock import Semaphore
from locust import User, events
from locust.exception import RescheduleTask, StopUser

from velmar_drive import EXIT_TIMEOUT, EXIT_USAGE, Screen, quote

DEFAULT_PORT = 10001
DEFAULT_TERMINALS = 1000
DEFAULT_TIMEOUT_MS = 30000
DEFAULT_WAIT_MS = 5000
# What a reply may take beyond the wait it answers.
REPLY_MARGIN_S = 10
# How long the driver has to end after its standard input is closed.
DRIVE_END_S = 5
REQUEST_TYPE = "velmar"
PR_SET_PDEATHSIG = 1
# How often the replies that have not come are checked against their limits.
WATCH_S = 1
# The reply that most commands get, read without the JSON decoder.
OK_HEAD = b'{"t":'
OK_TAIL = b',"ok":true}\n'

logger = logging.getLogger(__name__)


def _give_locust_a_version():
    """A Locust installed without its version (Debian's python3-locust
    2.12.1-1 says "") has its workers refused by its master as "old (pre
    2.0)": master and workers both load this module, so both get the same
    version from the package's metadata, and connect."""
    import locust.runners
    if locust.runners.__version__:
        return
    try:
        from importlib.metadata import version
        locust.runners.__version__ = version("locust")
    except Exception:  # no metadata either: any version that master and workers share
        locust.runners.__version__ = "unknown"


_give_locust_a_version()


def _interrupt():
    """Ctrl+C as Locust expects it, a KeyboardInterrupt in its main
    greenlet, which ends the run and prints the statistics. Python's own
    handler raises it in whichever greenlet runs when the signal comes, a
    user's in the middle of a command as often as not, which prints that
    user's traceback and leaves the others' commands cut off."""
    hub = gevent.get_hub()
    hub.loop.run_callback(hub.parent.throw, KeyboardInterrupt)


_interrupt_handler = gevent.signal_handler(signal.SIGINT, _interrupt)


class VelmarFailure(Exception):
    """What Locust records for a failed round trip: the driver's text."""

    def __init__(self, message, code=EXIT_TIMEOUT):
        super().__init__(message)
        self.code = code

    def __repr__(self):
        # Locust's failure tables show the error's repr: the text alone reads best.
        return str(self)


class DriveClosed(VelmarFailure):
    """The driver was ended by the test's end, not by a fault: the user
    that waited for it stops, and nothing is reported."""


def _driver_child(parent):
    """In the driver's child process before it runs: a process group of its
    own, so that the terminal's Ctrl+C goes to Locust alone and Locust ends
    the driver in its turn; and SIGTERM when the Locust process dies,
    however it dies."""
    os.setpgid(0, 0)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


class _Drive:
    """The velmar-drive --stdio --terminals N of this process: commands of
    many users on one pipe, each reply handed to the user whose terminal it
    names. The terminals are numbered first to first + N - 1.

    What a command costs here is most of what a round trip costs the worker
    beyond Locust's own work, so it is kept small: the lines that users send
    while the others run go out in one write, the usual reply ({"t":N,
    "ok":true}) is read without the JSON decoder, and the limits of the
    replies are checked once a second by one greenlet, not by a timer each."""

    def __init__(self, program, host, port, terminals, first, timeout_ms, qlsa, address):
        args = [program, "--host", host, "--port", str(port), "--stdio", "--terminals", str(terminals),
                "--first-terminal", str(first), "--timeout-ms", str(timeout_ms), "--qlsa", str(qlsa),
                "--address", str(address)]
        parent = os.getpid()
        self.terminals = terminals
        self.first = first
        self.used = 0
        self.closing = False
        self._ended = False
        try:
            self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             preexec_fn=lambda: _driver_child(parent))
        except OSError as error:
            raise VelmarFailure("cannot start %s: %s; set VELMAR_DRIVE to the velmar-drive program (in a source "
                                "build, build/tools/velmar-drive/velmar-drive) or put it on the PATH"
                                % (program, error.strerror)) from None
        # Each terminal's replies come in the order of its commands: the
        # commands waiting for them, in that order, each [result, deadline,
        # limit]. A command whose user has gone keeps its place, so that its
        # reply is not taken for the next.
        self._waiting = collections.defaultdict(collections.deque)
        self._out = []
        self._out_ready = Event()
        self._greenlets = [gevent.spawn(self._read), gevent.spawn(self._write), gevent.spawn(self._watch)]

    def command(self, terminal, line, limit_s):
        """Sends terminal's command and returns its reply (a dict)."""
        if self.closing:
            raise DriveClosed("velmar-drive has been ended with the test")
        if self._ended:
            raise VelmarFailure("velmar-drive has ended (exit %s)" % self._process.returncode)
        result = AsyncResult()
        self._waiting[terminal].append([result, time.monotonic() + limit_s, limit_s])
        self._out.append(b'{"t":%d,"cmd":%s}\n' % (terminal, encode_basestring_ascii(line).encode("ascii")))
        if not self._out_ready.is_set():
            self._out_ready.set()
        return result.get()

    def close(self):
        self.closing = True
        if self._process.poll() is None:
            try:
                self._process.stdin.close()
            except OSError:
                pass
            try:
                # The commands still waiting end with their own time-outs:
                # the driver is not kept for them.
                self._process.send_signal(signal.SIGTERM)
                self._process.wait(DRIVE_END_S)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for greenlet in self._greenlets:
            greenlet.kill(block=False)
        self._fail_waiting()

    def _write(self):
        """The lines of the commands, as many as have come since the last
        write, in one write."""
        stdin = self._process.stdin
        try:
            while True:
                self._out_ready.wait()
                self._out_ready.clear()
                data, self._out = b"".join(self._out), []
                stdin.write(data)
                stdin.flush()
        except (OSError, ValueError):
            # The driver has gone, which the reader reports when its output
            # ends, or close() has closed the pipe.
            pass

    def _read(self):
        waiting = self._waiting
        for line in self._process.stdout:
            if line.startswith(OK_HEAD) and line.endswith(OK_TAIL):
                try:
                    terminal, reply = int(line[len(OK_HEAD):-len(OK_TAIL)]), {"ok": True}
                except ValueError:
                    terminal, reply = self._decode(line)
            else:
                terminal, reply = self._decode(line)
            if reply is None:
                continue
            commands = waiting.get(terminal)
            if not commands:
                logger.error("velmar-drive answered a line of no terminal: %s", reply.get("error", reply))
                continue
            commands.popleft()[0].set(reply)
        self._process.wait()
        self._ended = True
        self._fail_waiting()

    @staticmethod
    def _decode(line):
        try:
            reply = json.loads(line)
        except ValueError:
            logger.error("velmar-drive wrote a line that is not JSON: %r", line[:200])
            return None, None
        return reply.pop("t", None), reply

    def _watch(self):
        """A driver that does not answer a command within its limit fails
        the command; its reply, if it ever comes, goes to no one."""
        while True:
            gevent.sleep(WATCH_S)
            now = time.monotonic()
            for commands in list(self._waiting.values()):
                for result, deadline, limit_s in commands:
                    if deadline < now and not result.ready():
                        result.set_exception(VelmarFailure("velmar-drive gave no reply within %d s" % limit_s))

    def _fail_waiting(self):
        """The driver has ended: every command still waiting fails, or, when
        the test ended it, its user stops."""
        if self.closing:
            ended = DriveClosed("velmar-drive has been ended with the test")
        else:
            ended = VelmarFailure("velmar-drive has ended (exit %s)" % self._process.returncode)
        for commands in self._waiting.values():
            for result, _, _ in commands:
                if not result.ready():
                    result.set_exception(ended)
        self._waiting.clear()


_drive = None
_drive_start = Semaphore()


def _stop_drive(**_kwargs):
    global _drive
    drive, _drive = _drive, None
    if drive is not None:
        drive.close()


events.test_stop.add_listener(_stop_drive)
events.quitting.add_listener(_stop_drive)


def _task_ends_round_trip(task):
    @functools.wraps(task)
    def run(user, *args, **kwargs):
        user._task_name = task.__name__
        try:
            return task(user, *args, **kwargs)
        finally:
            user._end_round_trip()

    return run


class VelmarUser(User):
    """A Locust user that operates one velmar terminal; its methods are the
    driver's commands."""

    abstract = True
    drive = None
    terminals_per_worker = None
    timeout_ms = DEFAULT_TIMEOUT_MS
    qlsa = 0
    address = 0

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A round trip's report waits for the expectations after its wait, up
        # to the end of the task.
        cls.tasks = [task if isinstance(task, type) else _task_ends_round_trip(task) for task in cls.tasks]

    def __init__(self, environment):
        super().__init__(environment)
        self.terminal = 0  # in this worker's driver, from 1
        self.number = 0  # what {n} becomes: unique across the workers
        self._task_name = "on_start"
        self._trip = None  # [name, start, answered ms or None]
        self._connected = False
        self._drive = None  # the driver of this user's terminal

    # -- the life of the user -------------------------------------------------

    def on_start(self):
        global _drive
        # Starting the driver lets other users run: the first starts it,
        # the others wait for it.
        with _drive_start:
            if _drive is None:
                try:
                    _drive = self._start_drive()
                except VelmarFailure as failure:
                    self._fail_now("connect", str(failure), stop=True)
        self._drive = _drive
        if self._drive.used >= self._drive.terminals:
            self._fail_now("connect", "all %d terminals of this worker have had a user; raise terminals_per_worker"
                           % self._drive.terminals, stop=True)
        self._drive.used += 1
        self.terminal = self._drive.used
        # The driver's terminals are numbered from the worker's first on, so
        # {n}, the driver's reports and its JSON lines agree.
        self.number = self._drive.first + self.terminal - 1

    def on_stop(self):
        self._end_round_trip()
        if self._drive is not None and self.terminal:
            try:
                self._drive.command(self.number, "quit", REPLY_MARGIN_S)
            except VelmarFailure:
                pass

    def _start_drive(self):
        host, _, port = (self.host or "127.0.0.1").rpartition(":")
        if not host:
            host, port = port, ""
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        terminals = self.terminals_per_worker or int(os.environ.get("VELMAR_TERMINALS_PER_WORKER",
                                                                    DEFAULT_TERMINALS))
        worker_index = max(getattr(self.environment.runner, "worker_index", 0), 0)
        program = self.drive or os.environ.get("VELMAR_DRIVE") or "velmar-drive"
        return _Drive(program, host, int(port or DEFAULT_PORT), terminals, worker_index * terminals + 1,
                      self.timeout_ms, self.qlsa, self.address)

    # -- the commands ---------------------------------------------------------

    def wait_text(self, text, at=None, timeout_ms=None):
        """Waits until text shows (anywhere, or at=(row, column)); ends the
        round trip of a transmit before it."""
        line = "wait-text " + quote(self._numbered(text))
        if at is not None:
            line += " at %d %d" % tuple(at)
        if timeout_ms is not None:
            line += " timeout %d" % timeout_ms
        trip = self._trip if self._trip and self._trip[2] is None else None
        if trip is None:
            self._end_round_trip()
        self._run(line, timeout_ms or DEFAULT_WAIT_MS)
        if trip is not None:
            trip[2] = (time.perf_counter() - trip[1]) * 1000.0

    def type(self, text):
        self._end_round_trip()
        self._run("type " + quote(self._numbered(text)))

    def cursor(self, row, column):
        self._end_round_trip()
        self._run("cursor %d %d" % (row, column))

    def key(self, key_name, name=None):
        """Presses a key; transmit starts a round trip (named name, or the task)."""
        self._end_round_trip()
        if key_name == "transmit":
            self._start_round_trip(name)
        self._run("key " + key_name)

    def function(self, number, name=None):
        """A function key, 1 to 9: starts a round trip as transmit does."""
        self._end_round_trip()
        self._start_round_trip(name)
        self._run("function %d" % number)

    def expect_text(self, row, column, text):
        self._run("expect-text %d %d %s" % (row, column, quote(self._numbered(text))))

    def expect_cursor(self, row, column):
        self._run("expect-cursor %d %d" % (row, column))

    def expect_status(self, status):
        self._run("expect-status 0x%02X" % status)

    def screen(self):
        """The screen as velmar_drive.Screen shows it (rows, cursor, ...)."""
        return Screen(self._run("screen"))

    # -- round trips and failures -----------------------------------------------

    def _numbered(self, text):
        return text.replace("{n}", str(self.number))

    def _start_round_trip(self, name):
        self._trip = [name or self._task_name, time.perf_counter(), None]

    def _end_round_trip(self):
        trip, self._trip = self._trip, None
        if trip is None:
            return
        if trip[2] is None:
            # A transmit with no wait after it: nothing measured the answer.
            return
        self._report(trip[0], trip[2], None)

    def _report(self, name, ms, failure):
        self.environment.events.request.fire(request_type=REQUEST_TYPE, name=name, response_time=ms,
                                             response_length=0, exception=failure, context=self.context())

    def _fail_now(self, name, message, stop=False, start=None):
        ms = (time.perf_counter() - start) * 1000.0 if start is not None else 0
        self._report(name, ms, VelmarFailure(message))
        # on_start has no next task to go on with.
        raise StopUser() if stop or self._task_name == "on_start" else RescheduleTask()

    def _run(self, line, wait_ms=0):
        if self._drive is not _drive:
            # The test has ended under the user.
            raise StopUser()
        start = time.perf_counter()
        try:
            reply = self._drive.command(self.number, line, (self.timeout_ms + wait_ms) / 1000.0 + REPLY_MARGIN_S)
        except DriveClosed:
            raise StopUser() from None
        except VelmarFailure as failure:
            self._failed(str(failure), EXIT_TIMEOUT, start, line)
        if not reply.get("ok"):
            self._failed(reply.get("error", "no error text"), reply.get("code", EXIT_USAGE), start, line)
        self._connected = True
        return reply

    def _failed(self, message, code, start, line):
        trip, self._trip = self._trip, None
        name = trip[0] if trip else self._task_name
        start = trip[1] if trip else start
        if code != EXIT_TIMEOUT:
            self._fail_now(name, "%s: %s" % (line, message), start=start)
        # A time-out, or a connection that is down: which one the screen says.
        try:
            connected = Screen(self._drive.command(self.number, "screen", REPLY_MARGIN_S)).connected
        except DriveClosed:
            raise StopUser() from None
        except VelmarFailure:
            connected = False
        if connected:
            self._fail_now(name, "%s: %s" % (line, message), start=start)
        self._fail_now(name if self._connected else "connect", message, stop=True, start=start)
