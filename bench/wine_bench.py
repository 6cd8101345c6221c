#!/usr/bin/env python3
"""The Windows row of the load benchmark: qel-loader.exe under Wine with the stand-in
FTD2XX.DLL, against the Linux qel-devsim on a TCP port of 127.0.0.1 (no host: the own road).

Per load: a fresh simulator (--reply-delay-ms d) and a fresh loader; "Загрузка" is clicked by
qel-press.exe once the trace shows it. Wall runs from the load handler's first visible step
(Button1 hidden) to the status line "ЗАГРУЗКА ЗАВЕРШЕНА", both from the loader's own trace, so
the seconds Wine takes to start the clicking program are not counted. CPU is the loader
process's user + system time over the same interval (/proc/PID/stat, all threads, 10 ms
ticks), and the window thread's part of it. A load counts only if the loader closed itself with status 0 without a box and the
simulator holds the image, the stamp 2.10 and one reset.

Before the loads, qel-wine-timers.exe prints what Wine's timers do here (GetTickCount's step,
how late Sleep(5) and a 5 ms message wait end), and qel-pause-timing.exe how long 1000 of the
link's own 5 ms pauses last.

usage: wine_bench.py --win32-build DIR [--devsim PROGRAM] [--prefix WINEPREFIX] [--runs N]
                     [--delays 0,16] [--json FILE]
"""

import argparse
import hashlib
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
_spec = importlib.util.spec_from_file_location(
    "winharness", os.path.join(ROOT, "tests", "win32", "e2e", "winharness.py"))
winharness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(winharness)

DONE = "ЗАГРУЗКА ЗАВЕРШЕНА"
BLOCKS = 260
PAUSE_MS = 5


def floor_ms(d):
    """The pauses the link keeps on purpose plus the device's delay, press to done."""
    return BLOCKS * PAUSE_MS + (BLOCKS + 1) * d


def cpu_ticks(pid, task=None):
    """User + system ticks of the process (all threads), or of one of its threads."""
    path = f"/proc/{pid}/stat" if task is None else f"/proc/{pid}/task/{task}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class Paths:
    def __init__(self, build, devsim, prefix=None):
        self.loader = os.path.join(build, "app", "qel-loader.exe")
        self.hostsim = os.path.join(build, "sim", "hostsim", "qel-hostsim.exe")
        self.press = os.path.join(build, "tests", "win32", "e2e", "qel-press.exe")
        self.dll = os.path.join(build, "tests", "win32", "ftd2xx_standin", "FTD2XX.DLL")
        self.devsim = devsim
        self.prefix = prefix or os.path.join(build, "wine")
        self.wine_run = os.path.join(ROOT, "tests", "win32", "wine-run.sh")
        self.image = os.path.join(ROOT, "firmware", "image", "QEL.bin")


def wait_load_start(env, timeout=30):
    """The trace line that hides Button1 after it was shown: the load handler's first step."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = [x for x in env.trace() if x.get("ctl") == "Button1" and "visible" in x]
        shown = [i for i, x in enumerate(lines) if x["visible"] is True]
        if shown:
            later = [x for x in lines[shown[0] + 1:] if x["visible"] is False]
            if later:
                return later[0]
        time.sleep(0.01)
    raise winharness.Failure("the load did not start")


def one_load(paths, d, image_sha):
    env = winharness.WinEnv(paths, keep=bool(os.environ.get("QEL_BENCH_KEEP")))
    try:
        return timed_load(env, d, image_sha)
    except winharness.Failure as e:
        print(f"load failed (d = {d} ms): {e}", file=sys.stderr)
        return {"ok": False, "error": str(e)}
    finally:
        env.close()


def timed_load(env, d, image_sha):
    env.device("--reply-delay-ms", str(d))
    env.start_loader()
    shown = env.wait_trace(lambda x: x.get("form") == "shown", 60, "the window")
    env.wait_trace(lambda x: x.get("ctl") == "Button1" and x.get("visible") is True, 30,
                   "the load button")
    pid = env.loader.p.pid
    env.press("click", "Загрузка")
    started = wait_load_start(env)
    # The program's first thread is the window thread (the process id is its thread id).
    cpu0, win0 = cpu_ticks(pid), cpu_ticks(pid, pid)
    done = env.wait_trace(lambda x: x.get("ctl") == "Label8" and x.get("text") == DONE,
                          120, "the done line")
    cpu1, win1 = cpu_ticks(pid), cpu_ticks(pid, pid)
    rc = env.wait_loader_exit(30)
    summary = env.stop_device()
    ok = (rc == 0 and not env.boxes() and summary["sha256"] == image_sha
          and summary["stamp"] == "2.10" and summary["resets"] == 1)
    hz = os.sysconf("SC_CLK_TCK")
    wall = done["t_ms"] - started["t_ms"]
    return {"ok": ok, "wall_ms": wall, "cpu_ms": (cpu1 - cpu0) * 1000.0 / hz,
            "window_thread_cpu_ms": (win1 - win0) * 1000.0 / hz,
            "start_to_window_ms": shown["t_ms"]}


def timers(paths, name="qel-wine-timers.exe"):
    probe = os.path.join(os.path.dirname(paths.loader), "..", "bench", "win32", name)
    if not os.path.exists(probe):
        return None
    env = dict(os.environ, QEL_WINEPREFIX=paths.prefix)
    out = subprocess.run([paths.wine_run, probe], env=env, capture_output=True, text=True,
                         timeout=120).stdout
    line = [x for x in out.splitlines() if x.startswith("{")]
    return json.loads(line[-1]) if line else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--win32-build", required=True)
    ap.add_argument("--devsim", default=os.path.join(ROOT, "build", "sim", "devsim", "qel-devsim"))
    ap.add_argument("--prefix", help="the Wine prefix (default: wine/ in the Windows tree)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--delays", default="0,16")
    ap.add_argument("--json")
    args = ap.parse_args()
    paths = Paths(os.path.abspath(args.win32_build), os.path.abspath(args.devsim),
                  os.path.abspath(args.prefix) if args.prefix else None)
    with open(paths.image, "rb") as f:
        image_sha = hashlib.sha256(f.read()).hexdigest()

    report = {"timers": timers(paths), "pauses": timers(paths, "qel-pause-timing.exe"),
              "groups": []}
    if report["timers"]:
        t = report["timers"]
        print(f"Wine timers: GetTickCount steps by {t['tick_step_ms']} ms (at most "
              f"{t['tick_step_max_ms']} ms); Sleep(5) ends "
              f"{t['sleep5_late_us']} us late, a 5 ms message wait {t['msgwait5_late_us']} us late, "
              f"a 5 ms condition wait {t['cvwait5_late_us']} us late "
              f"(medians of {t['samples']})")
    if report["pauses"]:
        p = report["pauses"]
        print(f"The link's {p['pause_ms']} ms pause, {p['pauses']} times: median "
              f"{p['fine_median_us']} us, 99th percentile {p['fine_p99_us']} us, largest "
              f"{p['fine_max_us']} us (at the default timer resolution median "
              f"{p['default_median_us']} us)")
    print("| image | d | loads | wall median [min..max] ms | floor ms | wall/floor | CPU ms | "
          "CPU/wall | window thread's CPU | start→window |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    failed = 0
    for d in [int(x) for x in args.delays.split(",")]:
        loads = [one_load(paths, d, image_sha) for _ in range(args.runs)]
        good = [x for x in loads if x["ok"]]
        failed += len(loads) - len(good)
        report["groups"].append({"d": d, "loads": loads})
        if not good:
            print(f"| QEL.bin (16640 B) | {d} ms | 0 | (every load failed) | | | | | | |")
            continue
        walls = [x["wall_ms"] for x in good]
        wall = statistics.median(walls)
        cpu = statistics.median([x["cpu_ms"] for x in good])
        ratio = statistics.median([x["cpu_ms"] / x["wall_ms"] for x in good])
        start = statistics.median([x["start_to_window_ms"] for x in good])
        window = statistics.median([x["window_thread_cpu_ms"] for x in good])
        print(f"| QEL.bin (16640 B) | {d} ms | {len(good)} | {wall:.0f} [{min(walls)}..{max(walls)}]"
              f" | {floor_ms(d)} | {wall / floor_ms(d):.3f} | {cpu:.0f} | {ratio:.4f} |"
              f" {window:.0f} ms | {start:.0f} ms |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    if failed:
        print(f"{failed} load(s) failed and are left out", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
