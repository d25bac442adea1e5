#!/usr/bin/env python3
"""Prints the benchmark figures beside their limits from one run's results.

Reads the Google Benchmark JSON files that bench/run writes and prints, for
every figure, its value, the limit of the same path measured in the same run,
the ratio of the two and the goal that the figure is held to.
"""
import json
import pathlib
import sys


def load(folder):
    """Benchmark name (before the first '/') -> its median, or its only run."""
    found = {}
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        for run in json.loads(path.read_text()).get("benchmarks", []):
            name = run.get("run_name", run["name"]).split("/")[0]
            if run.get("error_occurred"):
                found.setdefault(name, {"error": run.get("error_message", "failed")})
                continue
            if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
                continue
            if run.get("run_type") == "aggregate" or name not in found:
                found[name] = run
    return found


def value(found, name, field):
    run = found.get(name)
    if run is None or "error" in run or field not in run:
        return None
    return float(run[field])


def micros(found, name):
    """Time of one iteration in microseconds."""
    run = found.get(name)
    if run is None or "error" in run:
        return None
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run.get("time_unit", "ns")]
    return float(run["real_time"]) * scale


# Each row: label, unit, figure, limit, ratio (figure over limit, or limit
# over figure when more is better), goal text, test of the goal.
def rows(found):
    mbps = lambda n: None if value(found, n, "bytes_per_second") is None else value(found, n, "bytes_per_second") / 1e6
    interp, xor = mbps("BM_InterpretForms"), mbps("BM_XorLimit")
    echo_med, echo_p99 = value(found, "BM_LoopbackEcho", "median_us"), value(found, "BM_LoopbackEcho", "p99_us")
    reply_med, reply_p99 = value(found, "BM_ReplyLatency", "median_us"), value(found, "BM_ReplyLatency", "p99_us")
    form_med, form_p99 = value(found, "BM_FormReplyLatency", "median_us"), value(found, "BM_FormReplyLatency", "p99_us")
    typical, busy, copy = micros(found, "BM_PaintTypicalForm"), micros(found, "BM_PaintBusyScreen"), micros(found, "BM_BitmapCopyLimit")
    flash, steady = value(found, "BM_IdleCpu", "flash_percent"), value(found, "BM_IdleCpu", "steady_percent")
    xterm = value(found, "BM_IdleCpu", "xterm_percent")
    start, xstart = value(found, "BM_Startup", "velmar_first_paint_ms"), value(found, "BM_Startup", "xterm_first_paint_ms")
    rss, xrss = value(found, "BM_Startup", "velmar_rss_mb"), value(found, "BM_Startup", "xterm_rss_mb")
    drive, raw = value(found, "BM_DriveRoundTrips", "round_trips_per_s"), value(found, "BM_RawRoundTrips", "round_trips_per_s")
    ratio = lambda a, b: None if a is None or b is None or b == 0 else a / b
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
        ("idle CPU, flashing field", "% core", flash, xterm, ratio(flash, xterm),
         "<= xterm blinking", None if ratio(flash, xterm) is None else flash <= xterm),
        ("idle CPU, nothing flashing", "% core", steady, xterm, ratio(steady, xterm),
         "near 0 (< 0.1)", None if steady is None else steady < 0.1),
        ("start-up to first paint", "ms", start, xstart, ratio(start, xstart), "(shown)", None),
        ("resident memory at first paint", "MB", rss, xrss, ratio(rss, xrss), "(shown)", None),
        ("velmar-drive form round trips", "1/s", drive, raw, ratio(raw, drive),
         "<= 2x raw bytes", None if ratio(raw, drive) is None else ratio(raw, drive) <= 2),
    ]


def cell(number, digits=None):
    if number is None:
        return "-"
    if digits is None:
        digits = 2 if abs(number) < 10 else 1
    return f"{number:.{digits}f}"


def main():
    found = load(sys.argv[1] if len(sys.argv) > 1 else "build-bench/results")
    print()
    print(f"{'figure':32} {'unit':>6} {'value':>10} {'limit':>10} {'ratio':>7}  goal")
    for label, unit, figure, limit, ratio, goal, met in rows(found):
        verdict = "" if met is None else ("met" if met else "NOT met")
        print(f"{label:32} {unit:>6} {cell(figure):>10} {cell(limit):>10} {cell(ratio, 2):>7}  {goal} {verdict}")
    print()
    print("limits: interpreter - XOR of every byte of the same reads; latency - TCP echo on loopback;")
    print("paint - a window whose paint copies one window-sized bitmap; idle - xterm with blinking text;")
    print("start-up - xterm; round trips - a client of prepared bytes against the same velmar-host.")
    print("Ratio: interpreter and round trips = limit / value, the others value / limit.")
    failed = [name for name, run in found.items() if "error" in run]
    for name in failed:
        print(f"{name}: {found[name]['error']}")


if __name__ == "__main__":
    main()
