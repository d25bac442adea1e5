#!/usr/bin/env python3
"""Prints the benchmark figures beside their limits from one run's results.

Reads the Google Benchmark JSON files that bench/run writes and prints, for
every figure, its value, the limit of the same path measured in the same run,
the ratio of the two and the goal that the figure is held to. Given the
results of several runs (one folder each), every number is the median over
the runs, and each figure's least and most are printed beside it.
"""
import json
import pathlib
import statistics
import sys


def load(folder):
    """Benchmark name (before the first '/') -> its median, or its only run."""
    found = {}
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        text = path.read_text()
        if not text.strip():
            continue  # a program none of whose benchmarks the filter named
        for run in json.loads(text).get("benchmarks", []):
            name = run.get("run_name", run["name"]).split("/")[0]
            if run.get("error_occurred"):
                found.setdefault(name, {"error": run.get("error_message", "failed")})
                continue
            if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
                continue
            if run.get("run_type") == "aggregate" or name not in found:
                found[name] = run
    return found


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def median_found(founds):
    """One run's results whose every number is the median over the runs that measured it."""
    merged = {}
    for name in set().union(*founds):
        runs = [found[name] for found in founds if name in found and "error" not in found[name]]
        if not runs:
            merged[name] = next(found[name] for found in founds if name in found)
            continue
        run = dict(runs[0])
        for field, v in runs[0].items():
            if is_number(v):
                run[field] = statistics.median(float(r[field]) for r in runs if is_number(r.get(field)))
        merged[name] = run
    return merged


def all_rows(found):
    return rows(found) + scale_rows(found) + locust_rows(found) + web_rows(found) + key_paint_rows(found)


def value(found, name, field):
    run = found.get(name)
    if run is None or "error" in run or field not in run:
        return None
    return float(run[field])


def micros(found, name, field="real_time"):
    """Time of one iteration in microseconds: real, or the CPU time of the
    benchmark's thread with field="cpu_time"."""
    run = found.get(name)
    if run is None or "error" in run:
        return None
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run.get("time_unit", "ns")]
    return float(run[field]) * scale


def paint_cpu(found, name):
    """CPU time of one repaint in microseconds: the benchmark's thread and the X server."""
    program, server = micros(found, name, "cpu_time"), value(found, name, "xserver_cpu_us")
    return None if program is None or server is None else program + server


# Each row: label, unit, figure, limit, ratio (figure over limit, or limit
# over figure when more is better), goal text, test of the goal.
def rows(found):
    mbps = lambda n: None if value(found, n, "bytes_per_second") is None else value(found, n, "bytes_per_second") / 1e6
    interp, xor = mbps("BM_InterpretForms"), mbps("BM_XorLimit")
    echo_med, echo_p99 = value(found, "BM_LoopbackEcho", "median_us"), value(found, "BM_LoopbackEcho", "p99_us")
    reply_med, reply_p99 = value(found, "BM_ReplyLatency", "median_us"), value(found, "BM_ReplyLatency", "p99_us")
    form_med, form_p99 = value(found, "BM_FormReplyLatency", "median_us"), value(found, "BM_FormReplyLatency", "p99_us")
    typical, busy, copy = micros(found, "BM_PaintTypicalForm"), micros(found, "BM_PaintBusyScreen"), micros(found, "BM_BitmapCopyLimit")
    typical_cpu, busy_cpu, copy_cpu = (paint_cpu(found, n) for n in ("BM_PaintTypicalForm", "BM_PaintBusyScreen",
                                                                      "BM_BitmapCopyLimit"))
    flash, steady = value(found, "BM_IdleCpu", "flash_percent"), value(found, "BM_IdleCpu", "steady_percent")
    xterm = value(found, "BM_IdleCpu", "xterm_percent")
    start, xstart = value(found, "BM_Startup", "velmar_first_paint_ms"), value(found, "BM_Startup", "xterm_first_paint_ms")
    start_cpu, xstart_cpu = value(found, "BM_Startup", "velmar_startup_cpu_ms"), value(found, "BM_Startup", "xterm_startup_cpu_ms")
    rss, xrss = value(found, "BM_Startup", "velmar_rss_mb"), value(found, "BM_Startup", "xterm_rss_mb")
    drive, raw = value(found, "BM_DriveRoundTrips", "round_trips_per_s"), value(found, "BM_RawRoundTrips", "round_trips_per_s")
    ratio = lambda a, b: None if a is None or b is None or b == 0 else a / b
    ms = lambda n: None if micros(found, n) is None else micros(found, n) / 1e3
    paste, paste_clip, paste_limit = ms("BM_PasteScreen"), ms("BM_PasteScreenFromClipboard"), 50.0
    return [
        ("interpreter, realistic forms", "MB/s", interp, xor, ratio(xor, interp),
         ">= 100 MB/s", None if interp is None else interp >= 100),
        ("reply latency, median", "us", reply_med, echo_med, ratio(reply_med, echo_med),
         "<= 2x echo", None if ratio(reply_med, echo_med) is None else ratio(reply_med, echo_med) <= 2),
        ("reply latency, 99th percentile", "us", reply_p99, echo_p99, ratio(reply_p99, echo_p99),
         "<= 4x echo", None if ratio(reply_p99, echo_p99) is None else ratio(reply_p99, echo_p99) <= 4),
        ("full form to reply, median", "us", form_med, echo_med, ratio(form_med, echo_med), "(shown)", None),
        ("full form to reply, 99th pct", "us", form_p99, echo_p99, ratio(form_p99, echo_p99), "(shown)", None),
        ("paint, typical form", "us", typical, copy, ratio(typical, copy),
         "< 1000 us, <= 3x copy", None if ratio(typical, copy) is None else typical < 1000 and ratio(typical, copy) <= 3),
        ("paint, busy screen", "us", busy, copy, ratio(busy, copy),
         "< 3000 us, <= 3x copy", None if ratio(busy, copy) is None else busy < 3000 and ratio(busy, copy) <= 3),
        ("paint CPU, typical form", "us", typical_cpu, copy_cpu, ratio(typical_cpu, copy_cpu), "(shown)", None),
        ("paint CPU, busy screen", "us", busy_cpu, copy_cpu, ratio(busy_cpu, copy_cpu), "(shown)", None),
        ("idle CPU, flashing field", "% core", flash, xterm, ratio(flash, xterm),
         "<= xterm's blinking cursor", None if ratio(flash, xterm) is None else flash <= xterm),
        ("idle CPU, nothing flashing", "% core", steady, xterm, ratio(steady, xterm),
         "< 0.05", None if steady is None else steady < 0.05),
        ("start-up to first paint", "ms", start, xstart, ratio(start, xstart), "(shown)", None),
        ("start-up CPU to first paint", "ms", start_cpu, xstart_cpu, ratio(start_cpu, xstart_cpu), "(shown)", None),
        ("resident memory at first paint", "MB", rss, xrss, ratio(rss, xrss), "(shown)", None),
        ("velmar-drive form round trips", "1/s", drive, raw, ratio(raw, drive),
         "<= 2x raw bytes", None if ratio(raw, drive) is None else ratio(raw, drive) <= 2),
        ("paste, one screen of text", "ms", paste, paste_limit, ratio(paste, paste_limit),
         "< 50 ms", None if paste is None else paste < paste_limit),
        ("paste, one screen from clipboard", "ms", paste_clip, paste_limit, ratio(paste_clip, paste_limit),
         "< 50 ms", None if paste_clip is None else paste_clip < paste_limit),
    ]


SCALE_TERMINALS = (1, 10, 100, 1000)


def scale_rows(found):
    """velmar-drive --terminals N against velmar-host --sessions N: the curve."""
    rate = {n: value(found, f"BM_Scale_{n}", "round_trips_per_s") for n in SCALE_TERMINALS}
    p99 = {n: value(found, f"BM_Scale_{n}", "p99_ms") for n in SCALE_TERMINALS}
    rss = {n: value(found, f"BM_Scale_{n}", "drive_rss_kb") for n in SCALE_TERMINALS}
    passed = value(found, "BM_Scale_1000", "passed")
    ratio = lambda a, b: None if a is None or b is None or b == 0 else a / b
    # Each terminal beyond the first: the process with one terminal is the base.
    per_terminal = None if rss[1000] is None or rss[1] is None else (rss[1000] - rss[1]) / 999
    out = []
    for n in SCALE_TERMINALS[:-1]:
        out.append((f"round trips/s, {n} terminal(s)", "1/s", rate[n], None, None, "(shown)", None))
    out += [
        ("round trips/s, 1000 terminals", "1/s", rate[1000], rate[100], ratio(rate[1000], rate[100]),
         ">= 0.5x 100 terminals", None if ratio(rate[1000], rate[100]) is None else ratio(rate[1000], rate[100]) >= 0.5),
    ]
    for n in SCALE_TERMINALS:
        out.append((f"response p99, {n} terminal(s)", "ms", p99[n], p99[1], ratio(p99[n], p99[1]), "(shown)", None))
    out += [
        ("memory per terminal", "KB", per_terminal, 100.0, ratio(per_terminal, 100.0),
         "< 50 KB (well under 100)", None if per_terminal is None else per_terminal < 50),
        ("terminals passed of 1000", "", passed, 1000.0, ratio(passed, 1000.0),
         "every one", None if passed is None else passed == 1000),
    ]
    return out


def where_the_time_goes(found):
    """The CPU time of both processes at 1000 terminals beside the wall time."""
    name = "BM_Scale_1000"
    fields = ("wall_s", "host_user_s", "host_sys_s", "host_runqueue_s", "drive_user_s", "drive_sys_s",
              "drive_runqueue_s")
    wall, host_user, host_sys, host_queue, drive_user, drive_sys, drive_queue = (value(found, name, f) for f in fields)
    if wall is None:
        return None
    return (f"1000 terminals, {wall:.2f} s of wall time: velmar-host {host_user:.2f} s user + {host_sys:.2f} s system "
            f"+ {host_queue:.2f} s waiting for a core; velmar-drive {drive_user:.2f} s user + {drive_sys:.2f} s system "
            f"+ {drive_queue:.2f} s waiting for a core")


def locust_rows(found):
    """Locust's users (one master, two workers) beside velmar-drive alone, the same sign-on, and
    beside Locust's own FastHttpUser against a trivial HTTP server on the same workers."""
    locust, alone = value(found, "BM_LocustRoundTrips", "round_trips_per_s"), value(found, "BM_LocustDriveAlone", "round_trips_per_s")
    http = value(found, "BM_LocustHttpLimit", "requests_per_s")
    core, http_core = (value(found, n, "requests_per_worker_cpu_s") for n in ("BM_LocustRoundTrips", "BM_LocustHttpLimit"))
    users = value(found, "BM_LocustRoundTrips", "users")
    per_user = value(found, "BM_LocustRoundTrips", "worker_kb_per_user")
    failures = value(found, "BM_LocustRoundTrips", "failures")
    http_failures = value(found, "BM_LocustHttpLimit", "failures")
    ratio = lambda a, b: None if a is None or b is None or b == 0 else a / b
    by_alone, by_http, by_core = ratio(locust, alone), ratio(locust, http), ratio(core, http_core)
    label = "Locust round trips/s" if users is None else f"Locust round trips/s, {users:.0f} users"
    return [
        (label, "1/s", locust, alone, by_alone, ">= 0.5x velmar-drive alone", None if by_alone is None else by_alone >= 0.5),
        ("Locust FastHttpUser requests/s", "1/s", http, None, None, "(shown: Locust's own limit)", None),
        ("VelmarUser beside FastHttpUser", "1/s", locust, http, by_http, "(shown)", None),
        ("VelmarUser per worker core", "1/s", core, http_core, by_core,
         ">= 0.8x FastHttpUser", None if by_core is None else by_core >= 0.8),
        ("Locust failures", "", failures, None, None, "none", None if failures is None else failures == 0),
        ("FastHttpUser failures", "", http_failures, None, None, "none",
         None if http_failures is None else http_failures == 0),
        ("memory per Locust user, workers", "KB", per_user, None, None, "(shown)", None),
    ]


def where_locust_time_goes(found):
    lines = []
    name = "BM_LocustRoundTrips"
    fields = ("wall_s", "master_cpu_s", "workers_cpu_s", "drives_cpu_s", "host_cpu_s", "round_trips")
    wall, master, workers, drives, host, trips = (value(found, name, f) for f in fields)
    if wall is not None:
        each = lambda cpu: "" if not trips else f" ({cpu / trips * 1e6:.0f} us a round trip)"
        lines.append(f"Locust, {wall:.2f} s of wall time: master {master:.2f} s, two workers {workers:.2f} s{each(workers)}, "
                     f"their velmar-drive {drives:.2f} s{each(drives)}, velmar-host {host:.2f} s of CPU")
    name = "BM_LocustHttpLimit"
    fields = ("wall_s", "master_cpu_s", "workers_cpu_s", "host_cpu_s", "requests")
    wall, master, workers, server, requests = (value(found, name, f) for f in fields)
    if wall is not None:
        each = "" if not requests else f" ({workers / requests * 1e6:.0f} us a request)"
        lines.append(f"Locust FastHttpUser, {wall:.2f} s of wall time: master {master:.2f} s, two workers {workers:.2f} s"
                     f"{each}, the HTTP server {server:.2f} s of CPU")
    return "\n".join(lines) or None


WEB_SESSIONS = (1, 100, 1000)


def web_rows(found):
    """velmar-web: update sizes beside the whole screen, key to screen beside
    a WebSocket echo, and N sessions of one process against velmar-host --sessions N."""
    full = value(found, "BM_WebUpdateBytes", "full_screen_bytes")
    form, echo = value(found, "BM_WebUpdateBytes", "form_bytes"), value(found, "BM_WebUpdateBytes", "echo_bytes")
    key_med, key_p99 = value(found, "BM_WebKeyToScreen", "median_us"), value(found, "BM_WebKeyToScreen", "p99_us")
    echo_med, echo_p99 = value(found, "BM_WebSocketEcho", "median_us"), value(found, "BM_WebSocketEcho", "p99_us")
    name = lambda n: f"BM_WebSessions_{n}"
    rate = {n: value(found, name(n), "round_trips_per_s") for n in WEB_SESSIONS}
    rss = {n: value(found, name(n), "web_rss_kb") for n in WEB_SESSIONS}
    passed = value(found, name(1000), "passed")
    per_poll, polls = value(found, "BM_WebIdlePolls", "web_cpu_us_per_poll"), value(found, "BM_WebIdlePolls", "polls_per_s")
    ratio = lambda a, b: None if a is None or b is None or b == 0 else a / b
    per_session = None if rss[1000] is None or rss[1] is None else (rss[1000] - rss[1]) / 999
    return [
        ("web: demo form update", "bytes", form, full, ratio(form, full), "(shown)", None),
        ("web: one-character echo", "bytes", echo, full, ratio(echo, full), "(shown)", None),
        ("web: key to screen, median", "us", key_med, echo_med, ratio(key_med, echo_med),
         "< 1000 us", None if key_med is None else key_med < 1000),
        ("web: key to screen, 99th pct", "us", key_p99, echo_p99, ratio(key_p99, echo_p99), "(shown)", None),
        ("web: round trips/s, 1 session", "1/s", rate[1], None, None, "(shown)", None),
        ("web: round trips/s, 100 sessions", "1/s", rate[100], None, None, "(shown)", None),
        ("web: round trips/s, 1000 sessions", "1/s", rate[1000], rate[100], ratio(rate[1000], rate[100]),
         ">= 0.5x 100 sessions", None if ratio(rate[1000], rate[100]) is None else ratio(rate[1000], rate[100]) >= 0.5),
        ("web: memory per session", "KB", per_session, 100.0, ratio(per_session, 100.0),
         "< 100 KB", None if per_session is None else per_session < 100),
        ("web: sessions passed of 1000", "", passed, 1000.0, ratio(passed, 1000.0),
         "every one", None if passed is None else passed == 1000),
        ("web: CPU per poll, 1000 idle", "us", per_poll, None, None, "(shown)", None),
        ("web: polls/s, 1000 idle", "1/s", polls, None, None, "(shown)", None),
    ]


def key_paint_rows(found):
    """A typed key to its cell painted, the window and the page in Chromium, on
    one X display; the page's own share in its parts."""
    window_med, window_p99 = value(found, "BM_WindowKeyToPaint", "median_ms"), value(found, "BM_WindowKeyToPaint", "p99_ms")
    page_med, page_p99 = value(found, "BM_PageKeyToPaint", "median_ms"), value(found, "BM_PageKeyToPaint", "p99_ms")
    ratio = lambda a, b: None if a is None or b is None or b == 0 else a / b
    found_ratio = ratio(page_med, window_med)
    parts = [(f"page: key event to {what}, median", "ms", value(found, "BM_PageOwnKeyTo" + part, "median_ms"),
              None, None, "(shown)", None)
             for part, what in (("Handler", "its handler"), ("Cells", "cells"), ("FrameStart", "frame start"),
                                ("Frame", "frame"))]
    return [
        ("key to paint: window, median", "ms", window_med, None, None, "(shown)", None),
        ("key to paint: window, 99th pct", "ms", window_p99, None, None, "(shown)", None),
        ("key to paint: page, median", "ms", page_med, window_med, found_ratio, "<= 1.5x the window",
         None if found_ratio is None else found_ratio <= 1.5),
        ("key to paint: page, 99th pct", "ms", page_p99, window_p99, ratio(page_p99, window_p99), "(shown)", None),
    ] + parts


def where_web_time_goes(found):
    name = "BM_WebSessions_1000"
    fields = ("wall_s", "web_cpu_s", "host_cpu_s", "client_cpu_s")
    wall, web, host, client = (value(found, name, f) for f in fields)
    if wall is None:
        return None
    return (f"velmar-web, 1000 sessions, {wall:.2f} s of wall time: velmar-web {web:.2f} s, velmar-host {host:.2f} s, "
            f"the benchmark's clients {client:.2f} s of CPU")


def machine_load(found):
    """The load average at the end of the measures that say how busy the machine was."""
    loads = [(name, value(found, name, "load_1m")) for name in ("BM_IdleCpu", "BM_Startup", "BM_WebIdlePolls")]
    loads = [f"{name} {load:.2f}" for name, load in loads if load is not None]
    return None if not loads else "load average (1 min, 2 cores) at the end of " + ", ".join(loads)


def cell(number, digits=None):
    if number is None:
        return "-"
    if digits is None:
        digits = 2 if abs(number) < 10 else 1
    return f"{number:.{digits}f}"


def spread(runs, index):
    """The least and the most of one row's figure over the runs, as text."""
    figures = [row[index][2] for row in runs if row[index][2] is not None]
    return "" if len(figures) < 2 else f"{cell(min(figures))}-{cell(max(figures))}"


def main():
    founds = [load(folder) for folder in (sys.argv[1:] or ["build-bench/results"])]
    found = founds[0] if len(founds) == 1 else median_found(founds)
    runs = [all_rows(one) for one in founds]
    print()
    if len(founds) > 1:
        print(f"medians of {len(founds)} runs; the figure's least and most after the goal")
    print(f"{'figure':32} {'unit':>6} {'value':>10} {'limit':>10} {'ratio':>7}  goal")
    for index, (label, unit, figure, limit, ratio, goal, met) in enumerate(all_rows(found)):
        verdict = "" if met is None else ("met" if met else "NOT met")
        line = f"{label:32} {unit:>6} {cell(figure):>10} {cell(limit):>10} {cell(ratio, 2):>7}  {goal} {verdict}"
        print(f"{line}  {spread(runs, index)}".rstrip())
    print()
    print("limits: interpreter - XOR of every byte of the same reads; latency - TCP echo on loopback;")
    print("paint - a window whose paint copies one window-sized bitmap (paint CPU: the program's and the X server's);")
    print("idle - xterm blinking its cursor, each process's CPU time over five 10 s spans, the median;")
    print("start-up - xterm; round trips - a client of prepared bytes against the same velmar-host.")
    print("Ratio: interpreter and round trips = limit / value, the others value / limit.")
    print("scale: velmar-drive --terminals N against velmar-host --sessions N --poll-ms 10; round trips at 1000")
    print("beside those at 100; p99 beside 1 terminal; memory per terminal: (RSS at 1000 - RSS at 1) / 999.")
    print("Locust: one master and two workers on loopback, the users of each worker on one velmar-drive")
    print("--stdio --terminals, beside velmar-drive --terminals alone with the same sign-on; memory per user:")
    print("(RSS of the workers and their drivers at the end - RSS of the idle workers) / users. FastHttpUser: as many")
    print("of Locust's own users on the same master and workers, GETs against a trivial asyncio HTTP server on")
    print("loopback; per worker core: requests over the CPU seconds of the two workers (their drivers not counted).")
    print("web: bytes of the WebSocket messages beside the first (the whole screen); key to screen: a typed")
    print("character's message to the screen message back, no host round trip, beside a WebSocket echo; sessions:")
    print("one velmar-web with N WebSocket clients of the benchmark against velmar-host --sessions N --poll-ms 10;")
    print("memory per session: (velmar-web's RSS at 1000 - RSS at 1) / 999. CPU per host poll: 1000 sessions left")
    print("on the sign-on form, velmar-web's CPU time over the polls counted by its /metrics, the median of five spans.")
    print("key to paint: a typed key sent through XTest to its cell's pixels changed on the X display, the window")
    print("beside the page in Chromium; the page's parts from the key event's time stamp, timed in the page.")
    for timing in (where_the_time_goes(found), where_locust_time_goes(found), where_web_time_goes(found),
                   machine_load(found)):
        if timing:
            print(timing)
    failed = [name for name, run in found.items() if "error" in run]
    for name in failed:
        print(f"{name}: {found[name]['error']}")


if __name__ == "__main__":
    main()
