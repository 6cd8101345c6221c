#!/usr/bin/env python3
"""Where a load's CPU goes over time: the loader's threads sampled through the load.

A probe beside bench_load.py, not a benchmark of its own: the same private world and the same
press, but a sampler thread reads every thread's run time (/proc/PID/task/*/schedstat) about
every half millisecond from before the press to the read-back, and the device simulator logs
each request with its time. The samples are then cut at the moments that matter:

  press      the driver's reading just before it starts `xdotool click` (as bench_load.py);
  handler    the trace line that hides Button1 (the load handler's first visible step);
  block 1    the device's receipt of the first block write;
  block N    the device's receipt of each later block write;
  check      the device's receipt of the check read;
  done       the trace line that sets the status to "ЗАГРУЗКА ЗАВЕРШЕНА";
  seen       the moment the driver saw that line (where bench_load.py stops counting).

The steady cost per exchange is the slope between two blocks well inside the load (by default
the 21st and the 21st from the end); what the load costs beyond that slope times its exchanges
is its fixed part, shown phase by phase and thread by thread (threads by their names). The
trace and the device log give whole milliseconds, so each cut is good to about 1 ms (at most
some 100 us of CPU); a busy machine reads samples every 1.5-2 ms, between which the figures
are interpolated. Note that the slope still holds what recurs every few blocks, such as the
progress bar's repaints.

Usage: load_phases.py --build BUILD_DIR [--loader PROGRAM] [--image IMAGE] [--delay-ms D]
                      [--runs N] [--compare LABEL=PROGRAM] [--wrap COMMAND] [--json OUT]

The X server's CPU in each phase is shown beside the loader's and never counted as the
loader's. --wrap runs the loader under another program (valgrind, strace, env VAR=...); the
sampler then reads that program's process.
"""

import argparse
import bisect
import glob
import hashlib
import json
import math
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load as bl  # noqa: E402  (its world, press and trace reader)


def thread_times(pid, xserver):
    """{tid: (name, ns on a CPU)} for the process's threads now; the main thread is "window".
    The X server's CPU (never the loader's) is under the key "X"."""
    out = {"X": ("X server", round(bl.cpu_exact(xserver)[0] * 1e6))}
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        tid = int(path.split("/")[4])
        try:
            with open(path) as f:
                ns = int(f.read().split()[0])
            with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue  # a thread that ended meanwhile
        out[tid] = ("window" if tid == pid else name, ns)
    return out


class Sampler(threading.Thread):
    def __init__(self, pid, xserver, period_s):
        super().__init__(daemon=True)
        self.pid, self.xserver, self.period_s = pid, xserver, period_s
        self.samples = []  # (monotonic ms, {tid: (name, ns)})
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            t0 = bl.now_ms()
            s = thread_times(self.pid, self.xserver)
            t1 = bl.now_ms()
            self.samples.append(((t0 + t1) / 2, s))
            time.sleep(self.period_s)

    def at(self, t_ms):
        """Every thread's ns on a CPU at t_ms, interpolated between the samples around it."""
        times = [s[0] for s in self.samples]
        i = bisect.bisect_left(times, t_ms)
        i = min(max(i, 1), len(times) - 1)
        (ta, a), (tb, b) = self.samples[i - 1], self.samples[i]
        f = 0.0 if tb == ta else min(max((t_ms - ta) / (tb - ta), 0.0), 1.0)
        out = {}
        for tid in set(a) | set(b):
            name = (b.get(tid) or a.get(tid))[0]
            va = a.get(tid, (name, 0))[1]
            vb = b.get(tid, (name, va))[1]
            out[tid] = (name, va + f * (vb - va))
        return out


def by_name(a, b):
    """ns spent by each thread name between two readings."""
    out = {}
    for tid, (name, ns) in b.items():
        out[name] = out.get(name, 0) + ns - a.get(tid, (name, 0))[1]
    return out


def one_load(world, loader, devsim, image, delay_ms, tag, period_s, wrap=()):
    size = len(image)
    base = os.path.join(world.dir, tag)
    dev_log = base + ".device.log"
    trace_path = base + ".trace"
    dev = bl.start_device(world, [devsim, "--hash-range", "0:%d" % size, "--reply-delay-ms",
                                  str(delay_ms), "--log", dev_log], base + ".devsim.out")
    loader_proc, sampler = None, None
    try:
        env = dict(world.env)
        env["QEL_UI_TRACE"] = trace_path
        trace = bl.Trace(trace_path)
        loader_proc = subprocess.Popen([*wrap, loader], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        pid = loader_proc.pid
        _, ready = bl.point_at_load_button(world, trace, loader_proc, 120)
        sampler = Sampler(pid, world.procs[1].pid, period_s)  # the World's Xvfb
        sampler.start()
        time.sleep(0.02)
        t_press = bl.now_ms()
        bl.xdotool(world, "click", "1")
        at, handler = bl.wait_trace(trace, loader_proc, lambda e: e.get("ctl") == "Button1" and
                                    e.get("visible") is False, 120, "the load", after=ready)
        at, done = bl.wait_trace(trace, loader_proc, lambda e: e.get("ctl") == "Label8" and
                                 e.get("text") == bl.DONE, 120, "the done line", after=at)
        t_seen = bl.now_ms()
        bl.wait_trace(trace, loader_proc, lambda e: e.get("ctl") == "Label5" and
                      e.get("text") == bl.NEW_VERSION, 120, "the read-back", after=at)
        time.sleep(0.02)
        sampler.stop_flag.set()
        sampler.join()
        if loader_proc.wait(30) != 0:
            raise bl.Failure("the loader exited with %d" % loader_proc.returncode)
    finally:
        if sampler is not None:
            sampler.stop_flag.set()
        if loader_proc is not None:
            bl.stop(loader_proc)
        bl.stop(dev)

    summary = None
    with open(base + ".devsim.out", encoding="utf-8", errors="replace") as f:
        for line in f:
            if '"summary"' in line:
                summary = json.loads(line)
    if summary is None or summary.get("sha256") != hashlib.sha256(image).hexdigest():
        raise bl.Failure("device after the load: %s" % summary)

    # The device's log is in wall-clock ms: put it on the monotonic line.
    offset = time.time() * 1000 - bl.now_ms()
    requests = [json.loads(ln) for ln in open(dev_log, encoding="utf-8")]
    requests = [r for r in requests if "name" in r]  # not the summary
    writes = [r["epoch_ms"] - offset for r in requests if r["name"] == "write-block"]
    checks = [r["epoch_ms"] - offset for r in requests if r["name"] == "read-check"]
    blocks = math.ceil(size / bl.BLOCK)
    if len(writes) != blocks or not checks:
        raise bl.Failure("device log: %d block writes, %d checks" % (len(writes), len(checks)))
    return {"t_press": t_press, "t_handler": trace.abs_ms(handler), "writes": writes,
            "t_check": checks[-1], "t_done": trace.abs_ms(done), "t_seen": t_seen,
            "sampler": sampler, "exchanges": blocks + 1}


XNAME = "X server"


def analyse(r, skip):
    s = r["sampler"]
    w = r["writes"]
    marks = [("press", r["t_press"]), ("handler", r["t_handler"]), ("block 1", w[0]),
             ("block %d" % (1 + skip), w[skip]), ("block %d" % (len(w) - skip), w[-1 - skip]),
             ("block %d" % len(w), w[-1]), ("check", r["t_check"]), ("done", r["t_done"]),
             ("seen", r["t_seen"])]
    # Exchanges begun in each phase: that many times the steady cost is not fixed cost.
    begun = [0, 0, skip, len(w) - 1 - 2 * skip, skip, 1, 0, 0]
    reads = [s.at(t) for _, t in marks]
    steady = by_name(reads[3], reads[4])
    phases = []
    for i in range(len(marks) - 1):
        spent = by_name(reads[i], reads[i + 1])
        phases.append({"from": marks[i][0], "to": marks[i + 1][0],
                       "ms": round(marks[i + 1][1] - marks[i][1], 2), "exchanges": begun[i],
                       "cpu_us": {k: round(v / 1000, 1) for k, v in spent.items()}})
    total = by_name(reads[0], reads[-1])
    return {"marks_ms": dict(marks), "writes_ms": w,
            "steady_us_per_exchange": {k: round(v / 1000 / begun[3], 2)
                                       for k, v in steady.items()},
            "total_us": {k: round(v / 1000, 1) for k, v in total.items()},
            "phases": phases, "exchanges": r["exchanges"],
            "samples": len(s.samples),
            "sample_gap_ms": round(statistics.median(
                b[0] - a[0] for a, b in zip(s.samples, s.samples[1:])), 3)}


def loader_us(d):
    return sum(v for k, v in d.items() if k != XNAME)


def report(i, a):
    names = sorted((k for k in a["total_us"] if k != XNAME), key=lambda k: -a["total_us"][k])
    steady = loader_us(a["steady_us_per_exchange"])
    total = loader_us(a["total_us"])
    print("load %d: %.0f us of the loader's CPU from the press to the done line seen, %.1f us "
          "per exchange steady, so %.0f us beyond %d x steady (%d samples, every %.2f ms)" %
          (i + 1, total, steady, total - steady * a["exchanges"], a["exchanges"], a["samples"],
           a["sample_gap_ms"]))
    rows = [("phase", "ms", "exch", "loader us", "beyond steady us") + tuple(names) +
            ("X server us (not the loader's)",)]
    for p in a["phases"]:
        spent = loader_us(p["cpu_us"])
        rows.append(("%s -> %s" % (p["from"], p["to"]), "%.1f" % p["ms"], str(p["exchanges"]),
                     "%.0f" % spent, "%.0f" % (spent - steady * p["exchanges"])) +
                    tuple("%.0f" % p["cpu_us"].get(n, 0) for n in names) +
                    ("%.0f" % p["cpu_us"].get(XNAME, 0),))
    rows.append(("steady per exchange", "", "1", "%.1f" % steady, "") +
                tuple("%.1f" % a["steady_us_per_exchange"].get(n, 0) for n in names) +
                ("%.1f" % a["steady_us_per_exchange"].get(XNAME, 0),))
    print(bl.render(rows))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--loader", help="default BUILD/app/qel-loader")
    ap.add_argument("--image", help="the loader's embedded image (default firmware/image/QEL.bin)")
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--skip", type=int, default=20, help="blocks left out at each end of the slope")
    ap.add_argument("--period-ms", type=float, default=0.5)
    ap.add_argument("--json")
    ap.add_argument("--wrap", default="", help="a command that runs the loader (e.g. valgrind)")
    ap.add_argument("--compare", action="append", default=[], metavar="LABEL=LOADER",
                    help="another loader, each load of it right after the same load of this one")
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    loader = args.loader or os.path.join(args.build, "app", "qel-loader")
    with open(args.image or os.path.join(root, "firmware", "image", "QEL.bin"), "rb") as f:
        image = f.read()
    devsim = os.path.join(args.build, "sim", "devsim", "qel-devsim")
    loaders = [("this", loader)] + [tuple(c.split("=", 1)) for c in args.compare]
    world = bl.World(keep=False)
    results = []
    try:
        for i in range(args.runs):
            for label, program in loaders:
                r = one_load(world, program, devsim, image, args.delay_ms,
                             "probe-%s-%d" % (label, i), args.period_ms / 1000,
                             args.wrap.split())
                a = dict(analyse(r, args.skip), build=label)
                results.append(a)
                print("[%s]" % label, end=" ")
                report(i, a)
    finally:
        world.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
