"""Figures for qel-flash: `load --all` with 1, 4 and 8 simulated devices (wall time a run and
its ratio to one device), and the time from a program's start to its first request on the
wire, qel-flash against the window (qel-loader). Prints a table; writes the figures as JSON.

Each run is a fresh world: a private session bus (no host answers, so both programs take the
own road: the window's 500 ms answer timer, then the link's 500 ms), a private socket bus, and
for the window a private X server. The first request's time is the device's own log entry
(its epoch_ms), against the wall clock read just before the program was started.

usage: flash_bench.py --build DIR [--runs N] [--counts 1,4,8] [--json FILE]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

HANG_S = 120


class World:
    def __init__(self, display):
        self.dir = tempfile.mkdtemp(prefix="qel-flash-bench-")
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, QEL_VIRTUAL_USB="1",
                        QT_QPA_PLATFORMTHEME="")
        self.env.pop("QT_QPA_PLATFORM", None)
        self.procs = []
        bus, self.env["DBUS_SESSION_BUS_ADDRESS"] = harness.start_session_bus()
        self.procs.append(bus)
        if display:
            x, self.env["DISPLAY"] = harness.start_xvfb()
            self.procs.append(x)
        else:
            self.env.pop("DISPLAY", None)

    def device(self, build, serial):
        log = os.path.join(self.dir, "device-%s.log" % serial)
        out = open(os.path.join(self.dir, "device-%s.out" % serial), "wb")
        p = subprocess.Popen([os.path.join(build, "sim", "devsim", "qel-devsim"), "--serial",
                              serial, "--log", log], env=self.env, stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        path = os.path.join(self.dir, "device-%s.out" % serial)
        if not harness.wait_until(lambda: "READY" in open(path).read(), 10):
            raise harness.Failure("device %s did not get ready" % serial)
        return log

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def first_request_ms(log, t0_ms):
    ok = harness.wait_until(lambda: harness.read_jsonl(log), HANG_S)
    if not ok:
        raise harness.Failure("no request reached the device")
    return harness.read_jsonl(log)[0]["epoch_ms"] - t0_ms


def load_all(build, count):
    w = World(display=False)
    try:
        for i in range(count):
            w.device(build, "D%d" % i)
        t0 = time.monotonic()
        r = subprocess.run([os.path.join(build, "flash", "qel-flash"), "load", "--all"],
                           env=w.env, capture_output=True, text=True, timeout=HANG_S)
        wall = time.monotonic() - t0
        if r.returncode != 0:
            raise harness.Failure("load --all with %d devices: exit %d\n%s%s" %
                                  (count, r.returncode, r.stdout, r.stderr))
        return wall
    finally:
        w.close()


def start_to_first_request(build, program):
    w = World(display=program == "window")
    try:
        log = w.device(build, "S1")
        argv = ([os.path.join(build, "app", "qel-loader")] if program == "window" else
                [os.path.join(build, "flash", "qel-flash"), "info"])
        t0_ms = time.time() * 1000
        p = subprocess.Popen(argv, env=w.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        w.procs.append(p)
        return first_request_ms(log, t0_ms)
    finally:
        w.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--counts", default="1,4,8")
    ap.add_argument("--json")
    a = ap.parse_args()
    counts = [int(c) for c in a.counts.split(",")]

    figures = {"load_all": [], "first_request": []}
    walls = {}
    for n in counts:
        runs = [load_all(a.build, n) for _ in range(a.runs)]
        walls[n] = statistics.median(runs)
        figures["load_all"].append({"devices": n, "runs_s": [round(x, 3) for x in runs],
                                    "median_s": round(walls[n], 3)})
    for row in figures["load_all"]:
        row["ratio_to_one"] = round(walls[row["devices"]] / walls[counts[0]], 3)
    for program in ("qel-flash", "window"):
        runs = [start_to_first_request(a.build, program) for _ in range(a.runs)]
        figures["first_request"].append({"program": program, "runs_ms": [round(x, 1) for x in runs],
                                         "median_ms": round(statistics.median(runs), 1)})

    print("qel-flash load --all (%d runs each, %d cores)" % (a.runs, os.cpu_count()))
    print("  %-8s %-28s %8s %8s" % ("devices", "wall time a run (s)", "median", "ratio"))
    for row in figures["load_all"]:
        print("  %-8d %-28s %8.2f %8.2f" % (row["devices"], " ".join("%.2f" % x for x in row["runs_s"]),
                                           row["median_s"], row["ratio_to_one"]))
    print("start to the first request on the wire (own road: 500 ms answer timer + 500 ms link)")
    for row in figures["first_request"]:
        print("  %-10s %-28s median %7.1f ms" % (row["program"],
                                                " ".join("%.0f" % x for x in row["runs_ms"]),
                                                row["median_ms"]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
