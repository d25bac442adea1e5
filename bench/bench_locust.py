#!/usr/bin/env python3
"""Locust users that are velmar terminals, beside velmar-drive alone and
beside Locust's own FastHttpUser.

One Locust master and two worker processes on loopback run USERS users
(velmar_locust.VelmarUser) against velmar-host --sessions USERS; then
velmar-drive --terminals USERS runs the same sign-on and sign-off alone
against a fresh host; then the same master and two workers run USERS of
Locust's FastHttpUser, each a GET after the other, against a trivial HTTP
server on loopback (a few lines of asyncio in a process of its own): the
engine's own limit, Locust's own kind of user against a server that answers
at once. The figures are the round trips per second under Locust
beside those of the driver alone, and the requests per second of each kind
of user per second of the workers' CPU (a worker is one core at most) beside
each other; with them, the memory per user on the workers (each worker and
its velmar-drive, at the end of the run, less the worker before any user)
and the CPU time of every process, which says where the time goes. Writes
one file in Google Benchmark's JSON shape, which bench/summary.py reads.

    bench/bench_locust.py OUT.json --drive build-bench/tools/velmar-drive/velmar-drive \\
        --host-program build-bench/tools/velmar-host/velmar-host [--users 1000] [--seconds 30] \\
        [--only BM_LocustRoundTrips,BM_LocustHttpLimit]
"""

import argparse
import csv
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_DIR = os.path.join(SOURCE, "tools", "velmar-drive")
HOST_SCRIPT = os.path.join(CLIENT_DIR, "examples", "signon-host.script")
ROUNDS_ALONE = 20
START_S = 30
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

SIGN_ON = [
    'wait-text "SIGN ON"',
    'type "user{n}"',
    "key transmit",
    'wait-text "Hello user{n},"',
    'expect-text 3 4 "Hello user{n}, you are signed on."',
    "key transmit",
    'wait-text "SIGN ON"',
]

# Locust's own users against a server that costs next to nothing: a GET of
# two bytes on a connection kept open.
HTTP_LOCUSTFILE = """\
import locust.runners
from locust import FastHttpUser, constant, task

# Debian's Locust has no version, and its master would refuse the workers as
# "old (pre 2.0)": what velmar_locust does for its own users.
if not locust.runners.__version__:
    try:
        from importlib.metadata import version
        locust.runners.__version__ = version("locust")
    except Exception:
        locust.runners.__version__ = "unknown"

class Client(FastHttpUser):
    wait_time = constant(0)

    @task
    def get(self):
        self.client.get("/")
"""

# An HTTP/1.1 server of one process and one asyncio loop that answers every
# request of a kept-alive connection with the same two bytes; it prints its
# port. It reads the requests' heads only: Locust's GETs have no body.
HTTP_SERVER = r"""
import asyncio, resource, socket, sys
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

class Answer(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.pending = transport, b""
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.pending += data
        heads = self.pending.count(b"\r\n\r\n")
        if heads:
            self.transport.write(ANSWER * heads)
            self.pending = self.pending[self.pending.rfind(b"\r\n\r\n") + 4:]

async def main():
    server = await asyncio.get_running_loop().create_server(Answer, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
"""

LOCUSTFILE = """\
from locust import constant, task
from velmar_locust import VelmarUser

class Operator(VelmarUser):
    wait_time = constant(0)

    @task
    def sign_on(self):
        self.wait_text("SIGN ON")
        self.type("user{n}")
        self.key("transmit")
        self.wait_text("Hello user{n},")
        self.expect_text(3, 4, "Hello user{n}, you are signed on.")
        self.key("transmit", name="sign_off")
        self.wait_text("SIGN ON")
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def proc_stat(pid):
    """(CPU seconds, resident KB) of pid, or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK, int(fields[21]) * PAGE_KB


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as text:
            return [int(p) for p in text.read().split()]
    except OSError:
        return []


class Sampler(threading.Thread):
    """The last CPU time and resident size of each named process (and of the
    workers' children), every half second."""

    def __init__(self, processes):
        super().__init__(daemon=True)
        self.processes = processes
        self.last = {}
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.5):
            for name, pid in list(self.processes.items()):
                for key, each in [(name, pid)] + [("%s drive" % name, c) for c in children(pid)]:
                    got = proc_stat(each)
                    # A process that has ended and not been waited for
                    # holds no memory any more.
                    if got and got[1] > 0:
                        self.last[key] = got


def start_host(program, users, log):
    host = subprocess.Popen([program, "--port", "0", "--sessions", str(users), "--poll-ms", "10", HOST_SCRIPT],
                            stdout=log, stderr=subprocess.STDOUT)
    end = time.monotonic() + START_S
    while time.monotonic() < end:
        log.flush()
        with open(log.name) as text:
            match = re.search(r"listening on 127\.0\.0\.1:(\d+)", text.read())
        if match:
            return host, match.group(1)
        time.sleep(0.05)
    host.kill()
    raise RuntimeError("velmar-host did not say where it listens")


def start_http_server(log):
    server = subprocess.Popen([sys.executable, "-c", HTTP_SERVER], stdout=subprocess.PIPE, stderr=log, text=True)
    port = server.stdout.readline().strip()
    if not port.isdigit():
        server.kill()
        raise RuntimeError("the HTTP server did not say where it listens")
    return server, port


def locust_run(args, work, name, locustfile_text, target, host_url, env):
    """One master and two workers on loopback, args.users users for
    args.seconds against target (the process that answers, whose CPU time
    is counted as "host"). The Aggregated row of Locust's statistics, the
    wall time and the CPU time of each process (the workers' counted from
    the moment they are idle and connected), and the workers' memory."""
    locustfile = os.path.join(work, name + ".py")
    with open(locustfile, "w") as out:
        out.write(locustfile_text)
    master_port = free_port()
    common = ["locust", "-f", locustfile, "--headless", "--loglevel", "WARNING"]
    logs = [open(os.path.join(work, "%s-%s.log" % (name, role)), "w") for role in ("master", "worker0", "worker1")]
    workers = [subprocess.Popen(common + ["--worker", "--master-host", "127.0.0.1", "--master-port", str(master_port)],
                                env=env, stdout=log, stderr=subprocess.STDOUT) for log in logs[1:]]
    time.sleep(2)
    idle = [proc_stat(w.pid) or (0, 0) for w in workers]
    csv_prefix = os.path.join(work, name)
    master = subprocess.Popen(common + [
        "--master", "--master-bind-host", "127.0.0.1", "--master-bind-port", str(master_port),
        "--expect-workers", "2", "--users", str(args.users), "--spawn-rate", str(args.users),
        "--run-time", "%ds" % args.seconds, "--host", host_url, "--csv", csv_prefix],
        env=env, stdout=logs[0], stderr=subprocess.STDOUT)
    sampler = Sampler({"master": master.pid, "worker0": workers[0].pid, "worker1": workers[1].pid,
                       "host": target.pid})
    sampler.start()
    started = time.monotonic()
    try:
        master.wait(args.seconds + 120)
    finally:
        wall = time.monotonic() - started
        sampler.done.set()
        for process in workers + [master, target]:
            if process.poll() is None:
                process.kill()
            process.wait()
        for log in logs:
            log.close()
    with open(csv_prefix + "_stats.csv", newline="") as data:
        total = [row for row in csv.DictReader(data) if row["Name"] == "Aggregated"][0]
    last = sampler.last
    cpu = lambda *keys: sum(last.get(k, (0, 0))[0] for k in keys)
    workers_cpu = cpu("worker0", "worker1") - sum(cpu_kb[0] for cpu_kb in idle)
    requests = int(total["Request Count"])
    return {
        "name": name, "run_name": name, "run_type": "iteration", "users": args.users,
        "requests_per_s": float(total["Requests/s"]), "requests": requests,
        "failures": int(total["Failure Count"]), "median_ms": float(total["Median Response Time"]),
        "p99_ms": float(total["99%"] or 0), "wall_s": wall,
        "master_cpu_s": cpu("master"), "workers_cpu_s": workers_cpu,
        "requests_per_worker_cpu_s": requests / workers_cpu if workers_cpu > 0 else 0.0,
        "drives_cpu_s": cpu("worker0 drive", "worker1 drive"), "host_cpu_s": cpu("host"),
        "idle_workers_kb": sum(cpu_kb[1] for cpu_kb in idle),
        "end_workers_kb": sum(last.get(k, (0, 0))[1] for k in ("worker0", "worker1", "worker0 drive",
                                                               "worker1 drive")),
    }


def run_locust(args, work):
    env = dict(os.environ, PYTHONPATH=CLIENT_DIR, VELMAR_DRIVE=args.drive,
               VELMAR_TERMINALS_PER_WORKER=str(args.users))
    env.pop("DISPLAY", None)
    with open(os.path.join(work, "host.log"), "w") as log:
        host, port = start_host(args.host_program, args.users, log)
    result = locust_run(args, work, "BM_LocustRoundTrips", LOCUSTFILE, host, "127.0.0.1:%s" % port, env)
    # A round trip is one Locust request.
    result["round_trips_per_s"] = result["requests_per_s"]
    result["round_trips"] = result["requests"]
    result["worker_kb_per_user"] = (result["end_workers_kb"] - result["idle_workers_kb"]) / args.users
    return result


def run_http(args, work):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    with open(os.path.join(work, "http-server.log"), "w") as log:
        server, port = start_http_server(log)
    return locust_run(args, work, "BM_LocustHttpLimit", HTTP_LOCUSTFILE, server, "http://127.0.0.1:%s" % port, env)


def run_alone(args, work):
    script = os.path.join(work, "signon.script")
    with open(script, "w") as out:
        out.write("\n".join(SIGN_ON * ROUNDS_ALONE) + "\n")
    with open(os.path.join(work, "host-alone.log"), "w") as log:
        host, port = start_host(args.host_program, args.users, log)
    started = time.monotonic()
    try:
        drive = subprocess.run([args.drive, "--port", port, "--terminals", str(args.users), script],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               timeout=args.seconds + 300)
    finally:
        host.kill()
        host.wait()
    match = re.search(r"round trips: (\d+) in ([\d.]+) s, ([\d.]+) per second", drive.stdout)
    if not match:
        raise RuntimeError("velmar-drive printed no round trips: " + drive.stdout[-500:])
    return {
        "name": "BM_LocustDriveAlone", "run_name": "BM_LocustDriveAlone", "run_type": "iteration",
        "users": args.users, "round_trips": int(match.group(1)), "round_trips_per_s": float(match.group(3)),
        "wall_s": time.monotonic() - started, "exit_code": drive.returncode,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--drive", required=True)
    parser.add_argument("--host-program", required=True)
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--only", default="", help="the runs to make, by name, comma-separated (default all)")
    args = parser.parse_args()
    only = set(filter(None, args.only.split(",")))
    results = []
    with tempfile.TemporaryDirectory(prefix="bench-locust-") as work:
        for name, run in (("BM_LocustRoundTrips", run_locust), ("BM_LocustDriveAlone", run_alone),
                          ("BM_LocustHttpLimit", run_http)):
            if only and name not in only:
                continue
            try:
                results.append(run(args, work))
            except (OSError, RuntimeError, subprocess.SubprocessError, IndexError, KeyError) as error:
                results.append({"name": name, "run_name": name, "error_occurred": True,
                                "error_message": str(error)})
    with open(args.out, "w") as out:
        json.dump({"benchmarks": results}, out, indent=1)
    for result in results:
        print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
