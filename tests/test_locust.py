#!/usr/bin/env python3
"""velmar terminals as Locust users, with no X display: locust --headless,
a master and two workers as separate processes on 127.0.0.1, against
velmar-host --sessions. The CSV statistics the master writes are what is
checked. VELMAR_DRIVE, VELMAR_HOST and LOCUST name the programs."""

import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_DIR = os.path.join(SOURCE, "tools", "velmar-drive")
DRIVE = os.environ.get("VELMAR_DRIVE", "velmar-drive")
HOST = os.environ.get("VELMAR_HOST", "velmar-host")
LOCUST = os.environ.get("LOCUST", "locust")
USERS = 30
PER_WORKER = 100
START_S = 20
RUN_S = 8
END_S = 60

# A sign-on form and a welcome that echoes the user's name, {form WIDTH}
# long at most: a longer name is not taken, and the welcome greets nobody.
HOST_SCRIPT = """\
screen inline signon
{clear}{protect}SIGN ON{at 3 0}{sp 80}{at 3 4}User : {field}{sp 12}{at 3 11}{field}{som}
end
screen inline welcome
{clear}{protect}{at 2 0}{form WIDTH}{at 0 0}Hello {echo 1}, signed on.{at 4 0}{som}
end
"""

# Each user signs on and off ROUNDS times, then stops, so that the request
# counts are known whatever the run's length.
LOCUSTFILE = """\
import os
from locust import constant, task
from locust.exception import StopUser
from velmar_locust import VelmarUser

ROUNDS = int(os.environ["VELMAR_TEST_ROUNDS"])

class Operator(VelmarUser):
    wait_time = constant(0.05)
    terminals_per_worker = %d

    def on_start(self):
        super().on_start()
        self.rounds = 0

    @task
    def sign_on(self):
        if self.rounds >= ROUNDS:
            raise StopUser()
        self.rounds += 1
        self.wait_text("SIGN ON")
        self.type("user{n}")
        self.key("transmit")
        self.wait_text("signed on.")
        self.expect_text(0, 0, "Hello user{n}, signed on.")
        self.key("transmit", name="sign_off")
        self.wait_text("SIGN ON")
""" % PER_WORKER


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def environment(rounds):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["PYTHONPATH"] = CLIENT_DIR + os.pathsep + env.get("PYTHONPATH", "")
    env["VELMAR_DRIVE"] = DRIVE
    env["VELMAR_TEST_ROUNDS"] = str(rounds)
    return env


def children(pid, name):
    """Processes named name whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as comm:
                command = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and command == name:
            found.append(int(entry))
    return found


def running(pid):
    """False once pid has ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read(path):
    with open(path, errors="replace") as text:
        return text.read()


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


# One round trip against a host that answers late, then the user stops.
LATE_LOCUSTFILE = """\
from locust import constant, task
from locust.exception import StopUser
from velmar_locust import VelmarUser

class Operator(VelmarUser):
    wait_time = constant(0.05)

    def on_start(self):
        super().on_start()
        self.done = False

    @task
    def answer(self):
        if self.done:
            raise StopUser()
        self.done = True
        self.wait_text("FORM")
        self.key("transmit")
        self.wait_text("ANSWER")
"""

SYN, SOH, STX, ETX, EOT, ENQ, ESC = 0x16, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1B
KEYBOARD_STATION = 0x01
POLL_B = 0x01


def message(text):
    """A message to the keyboard's station, with its block check."""
    check = STX ^ ETX
    for byte in text:
        check ^= byte
    return bytes([SYN, SYN, SOH, KEYBOARD_STATION, POLL_B, STX]) + text + bytes([ETX, check])


class LateHost(threading.Thread):
    """A host for one terminal that polls every POLL_S and answers its
    block ANSWER_S after it came. It takes the block at once with a message
    that changes nothing on the screen, so that the polls before the answer
    are acknowledged as a trip that ended with them would be."""

    POLL_S = 0.01
    ANSWER_S = 0.3

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.error = None

    def run(self):
        try:
            self.listener.settimeout(START_S)
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(START_S)
                self._exchange(conn, message(bytes([ESC, ord("5")]) + b"FORM"))
                while not self._exchange(conn, self._poll()).startswith(bytes([SYN, SYN, SOH])):
                    time.sleep(self.POLL_S)
                answer_at = time.monotonic() + self.ANSWER_S
                self._exchange(conn, message(b""))
                while time.monotonic() < answer_at:
                    time.sleep(self.POLL_S)
                    self._exchange(conn, self._poll())
                self._exchange(conn, message(bytes([ESC, ord("5")]) + b"ANSWER"))
                self.stop.wait(END_S)
        except OSError as error:
            self.error = error
        finally:
            self.listener.close()

    @staticmethod
    def _poll():
        return bytes([SYN, SYN, EOT, 0x00, POLL_B, ENQ])  # the QLSA address 0, velmar_locust's own

    @staticmethod
    def _exchange(conn, frame):
        """Sends a frame; returns its reply, a block read to its check byte."""
        conn.sendall(frame)
        reply = b""
        while len(reply) < 4 or (reply[2] == SOH and ETX not in reply[4:-1]):
            more = conn.recv(4096)
            if not more:
                raise OSError("the terminal closed the connection")
            reply += more
        return reply


class LocustRun:
    """velmar-host --sessions, a Locust master and two workers."""

    def __init__(self, directory, width, rounds, run_s=RUN_S, users=USERS):
        self.directory = directory
        self.processes = []
        script = os.path.join(directory, "host.script")
        with open(script, "w") as out:
            out.write(HOST_SCRIPT.replace("WIDTH", str(width)))
        locustfile = os.path.join(directory, "operators.py")
        with open(locustfile, "w") as out:
            out.write(LOCUSTFILE)
        env = environment(rounds)
        self.host = self._start([HOST, "--port", "0", "--sessions", str(2 * users), "--poll-ms", "10", script],
                                env, "host.log")
        port = self._host_port()
        master_port = free_port()
        self.csv = os.path.join(directory, "run")
        common = [LOCUST, "-f", locustfile, "--headless"]
        self.master = self._start(common + [
            "--master", "--master-bind-host", "127.0.0.1", "--master-bind-port", str(master_port),
            "--expect-workers", "2", "--users", str(users), "--spawn-rate", str(users), "--run-time", "%ds" % run_s,
            "--host", "127.0.0.1:%s" % port, "--csv", self.csv, "--csv-full-history"], env, "master.log")
        self.workers = [self._start(common + ["--worker", "--master-host", "127.0.0.1",
                                              "--master-port", str(master_port)], env, "worker%d.log" % k)
                        for k in range(2)]

    def _start(self, args, env, log):
        with open(os.path.join(self.directory, log), "wb") as out:
            process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def _host_port(self):
        log = os.path.join(self.directory, "host.log")
        end = time.monotonic() + START_S
        while time.monotonic() < end:
            match = re.search(r"listening on 127\.0\.0\.1:(\d+)", read(log))
            if match:
                return match.group(1)
            time.sleep(0.05)
        raise AssertionError("velmar-host did not say where it listens")

    def log(self, name):
        return read(os.path.join(self.directory, name))

    def finish(self):
        """Waits for the master's end; returns the rows of the CSV files."""
        try:
            self.master.wait(END_S)
        except subprocess.TimeoutExpired:
            raise AssertionError("the Locust master did not end in time:\n" + self.log("master.log")) from None
        for worker in self.workers:
            try:
                worker.wait(END_S)
            except subprocess.TimeoutExpired:
                pass
        stats = self._rows("_stats.csv")
        failures = self._rows("_failures.csv")
        return {row["Name"]: row for row in stats}, failures

    def _rows(self, suffix):
        with open(self.csv + suffix, newline="") as data:
            return list(csv.DictReader(data))

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()


class LocustTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which(LOCUST):
            raise AssertionError("%s is not installed: apt-get install python3-locust (./test.sh installs it)"
                                 % LOCUST)

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="velmar-locust-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.run_ = None

    def tearDown(self):
        if self.run_:
            self.run_.close()

    def locust(self, **kwargs):
        self.run_ = LocustRun(self.directory, **kwargs)
        return self.run_

    def test_every_round_trip_counted_without_failures(self):
        run = self.locust(width=12, rounds=3)
        stats, failures = run.finish()
        logs = run.log("master.log") + run.log("worker0.log") + run.log("worker1.log")
        self.assertEqual(failures, [], logs)
        for name in ("sign_on", "sign_off"):
            self.assertEqual(stats[name]["Request Count"], str(USERS * 3), logs)
            self.assertEqual(stats[name]["Failure Count"], "0")
            self.assertEqual(stats[name]["Type"], "velmar")
        self.assertGreater(float(stats["sign_on"]["Average Response Time"]), 0)
        # Every terminal signed on with its own number, unique across workers.
        host_log = run.log("host.log")
        users = sorted(set(int(n) for n in re.findall(r'field 1, steady: "user(\d+)"', host_log)))
        self.assertEqual(users, list(range(1, 16)) + list(range(PER_WORKER + 1, PER_WORKER + 16)), host_log)
        # The workers' logs name each terminal by that same number.
        worker_logs = run.log("worker0.log") + run.log("worker1.log")
        reported = sorted(int(n) for n in re.findall(r"^\[(\d+)\] velmar-drive: connected", worker_logs, re.M))
        self.assertEqual(reported, users, worker_logs)

    def test_a_host_that_answers_some_terminals_wrongly_shows_exactly_those_failures(self):
        # Names longer than "user9" do not fit: the host greets nobody.
        run = self.locust(width=5, rounds=1)
        stats, failures = run.finish()
        wrong = list(range(10, 16)) + list(range(PER_WORKER + 1, PER_WORKER + 16))
        self.assertEqual(stats["sign_on"]["Request Count"], str(USERS))
        self.assertEqual(stats["sign_on"]["Failure Count"], str(len(wrong)))
        self.assertEqual(stats["sign_off"]["Request Count"], str(USERS - len(wrong)))
        self.assertEqual(stats["sign_off"]["Failure Count"], "0")
        # The master has the workers' errors as text, and shows their repr.
        expected = {repr(
            'expect-text 0 0 "Hello user%d, signed on.": text at 0 0: expected "Hello user%d, signed on.", '
            'actual "Hello , signed on.%s"' % (n, n, " " * len("user%d" % n))) for n in wrong}
        self.assertEqual({row["Error"] for row in failures}, expected)
        for row in failures:
            self.assertEqual((row["Method"], row["Name"], row["Occurrences"]), ("velmar", "sign_on", "1"))

    def test_a_worker_killed_mid_run_leaves_no_driver_and_the_other_goes_on(self):
        run = self.locust(width=12, rounds=100000, run_s=14, users=10)
        drives = {}
        for worker in run.workers:
            self.assertTrue(wait_for(lambda: children(worker.pid, "velmar-drive"), START_S),
                            run.log("master.log"))
            drives[worker.pid] = children(worker.pid, "velmar-drive")[0]
        killed, survivor = run.workers
        killed.send_signal(signal.SIGKILL)
        killed_at = time.time()
        self.assertTrue(wait_for(lambda: not running(drives[killed.pid]), 5),
                        "the killed worker's velmar-drive is still running")
        self.assertTrue(running(drives[survivor.pid]))
        stats, failures = run.finish()
        self.assertIn("failed to send heartbeat, setting state to missing", run.log("master.log"))
        self.assertEqual(failures, [])
        self.assertGreater(int(stats["Aggregated"]["Request Count"]), 0)
        # The survivor's users went on after the master had noticed.
        with open(run.csv + "_stats_history.csv", newline="") as data:
            totals = [(int(row["Timestamp"]), int(row["Total Request Count"])) for row in csv.DictReader(data)
                      if row["Name"] == "Aggregated"]
        after = [count for stamp, count in totals if stamp >= killed_at + 4]
        self.assertGreaterEqual(len(after), 2, totals)
        self.assertGreater(after[-1], after[0], totals)
        # Once the run is over, no driver is left.
        self.assertTrue(wait_for(lambda: not running(drives[survivor.pid]), 10))

    def test_the_request_time_ends_with_the_answer_not_with_the_polls_before_it(self):
        # One Locust process, no master, against a host that polls every
        # 10 ms and answers 300 ms after the block.
        locustfile = os.path.join(self.directory, "late.py")
        with open(locustfile, "w") as out:
            out.write(LATE_LOCUSTFILE)
        host = LateHost()
        host.start()
        self.addCleanup(host.join, END_S)
        self.addCleanup(host.stop.set)
        csv_prefix = os.path.join(self.directory, "late")
        done = subprocess.run([LOCUST, "-f", locustfile, "--headless", "--users", "1", "--spawn-rate", "1",
                               "--run-time", "4s", "--host", "127.0.0.1:%d" % host.port, "--csv", csv_prefix],
                              env=environment(1), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=END_S)
        log = done.stdout.decode("utf-8", "replace")
        self.assertIsNone(host.error, log)
        with open(csv_prefix + "_stats.csv", newline="") as data:
            stats = {row["Name"]: row for row in csv.DictReader(data)}
        self.assertEqual(stats["answer"]["Request Count"], "1", log)
        self.assertEqual(stats["answer"]["Failure Count"], "0", log)
        # The answer's 300 ms less a margin; the polls' would be near 10.
        self.assertGreaterEqual(float(stats["answer"]["Max Response Time"]), 250, log)

    def test_a_host_that_refuses_the_terminals_shows_each_as_a_connect_failure(self):
        # One Locust process, no master: what one machine runs.
        locustfile = os.path.join(self.directory, "operators.py")
        with open(locustfile, "w") as out:
            out.write(LOCUSTFILE)
        port = free_port()  # nothing listens there
        csv_prefix = os.path.join(self.directory, "refused")
        done = subprocess.run([LOCUST, "-f", locustfile, "--headless", "--users", "3", "--spawn-rate", "3",
                               "--run-time", "3s", "--host", "127.0.0.1:%d" % port, "--csv", csv_prefix],
                              env=environment(1), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=END_S)
        log = done.stdout.decode("utf-8", "replace")
        with open(csv_prefix + "_failures.csv", newline="") as data:
            failures = list(csv.DictReader(data))
        self.assertEqual(len(failures), 1, log)
        self.assertEqual((failures[0]["Method"], failures[0]["Name"], failures[0]["Occurrences"]),
                         ("velmar", "connect", "3"))
        self.assertIn("the connection is down (cannot connect to 127.0.0.1:%d: Connection refused)" % port,
                      failures[0]["Error"])
        self.assertNotEqual(done.returncode, 0, "Locust exits non-zero when requests failed")

    def test_a_host_that_goes_away_shows_each_users_drop_once_with_its_reason(self):
        script = os.path.join(self.directory, "host.script")
        with open(script, "w") as out:
            out.write(HOST_SCRIPT.replace("WIDTH", "12"))
        locustfile = os.path.join(self.directory, "operators.py")
        with open(locustfile, "w") as out:
            out.write(LOCUSTFILE)
        host_log = os.path.join(self.directory, "host.log")
        with open(host_log, "wb") as out:
            host = subprocess.Popen([HOST, "--port", "0", "--sessions", "10", "--poll-ms", "10", script],
                                    env=environment(1), stdout=out, stderr=subprocess.STDOUT)
        locust = None
        try:
            self.assertTrue(wait_for(lambda: "listening on" in read(host_log), START_S))
            port = re.search(r"listening on 127\.0\.0\.1:(\d+)", read(host_log)).group(1)
            csv_prefix = os.path.join(self.directory, "dropped")
            locust = subprocess.Popen([LOCUST, "-f", locustfile, "--headless", "--users", "4", "--spawn-rate", "4",
                                       "--run-time", "6s", "--host", "127.0.0.1:" + port, "--csv", csv_prefix],
                                      env=environment(100000), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            # Once every user has signed on twice, the host goes.
            self.assertTrue(wait_for(lambda: len(re.findall("field 1, steady", read(host_log))) >= 8, START_S),
                            read(host_log))
            host.kill()
            locust.wait(END_S)
        finally:
            for process in (host, locust):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
        with open(csv_prefix + "_failures.csv", newline="") as data:
            failures = list(csv.DictReader(data))
        self.assertEqual(sum(int(row["Occurrences"]) for row in failures), 4, failures)
        for row in failures:
            self.assertIn(row["Name"], ("sign_on", "sign_off"))
            self.assertIn("the connection is down (", row["Error"])

    def test_ctrl_c_ends_the_run_without_a_traceback_or_false_failures(self):
        # Ctrl+C at a terminal sends SIGINT to the whole foreground process
        # group: Locust and whatever it started in it. The users are busy,
        # so that some wait for the driver when it comes.
        script = os.path.join(self.directory, "host.script")
        with open(script, "w") as out:
            out.write(HOST_SCRIPT.replace("WIDTH", "12"))
        locustfile = os.path.join(self.directory, "operators.py")
        with open(locustfile, "w") as out:
            out.write(LOCUSTFILE.replace("constant(0.05)", "constant(0)"))
        host_log = os.path.join(self.directory, "host.log")
        with open(host_log, "wb") as out:
            host = subprocess.Popen([HOST, "--port", "0", "--sessions", "40", "--poll-ms", "10", script],
                                    env=environment(1), stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(host.wait)
        self.addCleanup(host.kill)
        self.assertTrue(wait_for(lambda: "listening on" in read(host_log), START_S))
        port = re.search(r"listening on 127\.0\.0\.1:(\d+)", read(host_log)).group(1)
        csv_prefix = os.path.join(self.directory, "interrupted")
        locust_log = os.path.join(self.directory, "locust.log")
        with open(locust_log, "wb") as out:
            # A process group of its own, as a shell gives a foreground job,
            # with SIGINT's default action whatever this test was started with.
            locust = subprocess.Popen([LOCUST, "-f", locustfile, "--headless", "--users", "20", "--spawn-rate", "20",
                                       "--run-time", "%ds" % END_S, "--host", "127.0.0.1:" + port, "--csv", csv_prefix],
                                      env=environment(100000), stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, start_new_session=True,
                                      preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(locust.wait)
        self.addCleanup(lambda: locust.poll() is None and locust.kill())
        self.assertTrue(wait_for(lambda: children(locust.pid, "velmar-drive"), START_S), read(locust_log))
        drive = children(locust.pid, "velmar-drive")[0]
        # Locust has counted requests, and more are under way.
        stats_csv = csv_prefix + "_stats.csv"
        self.assertTrue(wait_for(lambda: os.path.exists(stats_csv) and "sign_on" in read(stats_csv), START_S),
                        read(locust_log))
        os.killpg(locust.pid, signal.SIGINT)
        try:
            code = locust.wait(END_S)
        except subprocess.TimeoutExpired:
            raise AssertionError("Locust did not end after SIGINT:\n" + read(locust_log)) from None
        log = read(locust_log)
        self.assertNotIn("Traceback", log)
        self.assertNotIn("velmar-drive has ended", log)
        self.assertNotIn("KeyboardInterrupt", log)
        self.assertEqual(code, 0, log)
        # Locust printed its statistics at the end, with requests and
        # without a failure.
        self.assertNotIn("Error report", log)
        totals = re.findall(r"^ +Aggregated +(\d+) +(\d+)\(", log, re.M)
        self.assertTrue(totals, log)
        self.assertGreater(int(totals[-1][0]), 0, log)
        self.assertEqual(totals[-1][1], "0", log)
        with open(csv_prefix + "_failures.csv", newline="") as data:
            self.assertEqual(list(csv.DictReader(data)), [], log)
        self.assertTrue(wait_for(lambda: not running(drive), 10), "velmar-drive is still running")
        # The driver's reports number the terminals as {n} does, from 1 here.
        self.assertIn("[20] velmar-drive: connected", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
