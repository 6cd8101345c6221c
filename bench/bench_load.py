#!/usr/bin/env python3
"""Timed full loads: the real loader against the device simulator, each its own process.

Everything runs in a private world: a virtual USB bus folder (XDG_RUNTIME_DIR pointed at a
temporary folder), a private D-Bus session daemon with no host on it (so the loader takes its
own road after 500 ms) and a private Xvfb. For every load a fresh simulator and a fresh loader
start; the driver waits until the window shows "Загрузка", presses it through the X server
with xdotool as an operator would, and follows the loader's UI trace (QEL_UI_TRACE).

Clock: the trace's first line gives its t_ms origin on CLOCK_MONOTONIC (steady_us), which is
the clock of time.monotonic_ns() here, so the driver's own readings (process start, press)
and the loader's trace lines share one time line.

Figures per load:
  wall      from the press (the moment the driver sends the click, the mouse already on the
            button) to the trace line that sets the status to "ЗАГРУЗКА ЗАВЕРШЕНА";
  full      from the press to the read-back's result (Label5 set to the new version), which
            also covers the stamp and the read-back;
  handler   from the press to the load handler's first visible step (Button1 hidden);
  cpu       the loader's user + system time (/proc/PID/stat, all threads) between the press
            and the moment the driver saw the done line; cpu_exact is the same interval from
            the threads' run times in /proc/PID/task/*/schedstat (nanoseconds);
  rss       VmHWM from /proc/PID/status once the load has ended;
  startup   from just before the process is started to the trace's "form shown" line.

Each load is checked: no message box, the device's memory hash over the image equals the
image's, the stamp reads 2.10 and the device was reset once. A load that fails these counts
as failed and is reported; its figures are left out.

Usage: bench_load.py --build BUILD_DIR --json OUT [--runs N] [--delays 0,1,16]
                     [--big-runs N] [--big-delays 0,1,16] [--keep]
"""

import argparse
import glob
import hashlib
import json
import math
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (the private bus and X server of the end-to-end tests)

CAPTION = "QEL USB Interface loader V2.0"
# Client-area centre of Button1 ("Загрузка"): left 56, top 160, 107 x 57.
BUTTON1 = (56 + 53, 160 + 28)
DONE = "ЗАГРУЗКА ЗАВЕРШЕНА"
NEW_VERSION = "2.10"
BLOCK = 64
# The link thread's fixed pause after every good reply frame, before it writes the next request.
AFTER_FRAME_MS = 5
# The FTDI chip's default latency timer: a short reply waits in the chip until it runs out.
CHIP_LATENCY_MS = 16

CLK_TCK = os.sysconf("SC_CLK_TCK")


Failure = harness.Failure


def now_ms():
    return time.monotonic_ns() / 1e6


# ---- the floor ----
def floor_ms(size, delay_ms, through):
    """The fixed pauses plus the device's reply delays over the awaited exchanges of one load.

    through="done": the block writes and the check read (the status is set right after the
    check's reply); through="full": those, the stamp write and the read-back. Every awaited
    exchange waits for one reply (delay_ms); every request but the first follows a good reply
    frame and so the link thread's 5 ms pause. The first request goes out at the link thread's
    next queue poll, which is not a fixed pause; the reset is not awaited.
    """
    blocks = math.ceil(size / BLOCK)
    exchanges = blocks + 1 if through == "done" else blocks + 3
    return (exchanges - 1) * AFTER_FRAME_MS + exchanges * delay_ms, exchanges


# ---- /proc readings ----
def cpu_ticks_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    # rest[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(rest[11]) + int(rest[12])) * 1000.0 / CLK_TCK


def cpu_exact(pid):
    """(ms on a CPU, times run) summed over the process's threads, from their schedstat."""
    total, runs = 0, 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                fields = f.read().split()
            total += int(fields[0])
            runs += int(fields[2])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e6, runs


def window_thread_ms(pid):
    """ms on a CPU of the process's main thread: the loader's window thread."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            return int(f.read().split()[0]) / 1e6
    except (OSError, ValueError, IndexError):
        return 0.0


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise Failure("no %s in /proc/%d/status" % (key, pid))


class Trace:
    """Follows a JSON-lines trace file as it grows."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self._pos = 0
        self._part = b""
        self.origin_ms = None

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._pos)
                data = f.read()
        except FileNotFoundError:
            return
        self._pos += len(data)
        data = self._part + data
        *complete, self._part = data.split(b"\n")
        for raw in complete:
            e = json.loads(raw.decode("utf-8"))
            if e.get("trace") == "start":
                self.origin_ms = e["steady_us"] / 1000.0
            self.lines.append(e)

    def find(self, pred, after=-1):
        """The first line after line number `after` that satisfies pred: (index, line)."""
        for i in range(after + 1, len(self.lines)):
            if pred(self.lines[i]):
                return i, self.lines[i]
        return None

    def abs_ms(self, e):
        return self.origin_ms + e["t_ms"]


class World:
    """A private virtual USB bus, D-Bus session and X server for the whole benchmark."""

    def __init__(self, keep, full_trace=False):
        # On tmpfs when there is one: the loader flushes a trace line per visible change, and
        # a disk file system's bookkeeping for those writes would be counted as its CPU time.
        shm = "/dev/shm"
        base = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
        self.dir = tempfile.mkdtemp(prefix="qel-bench-", dir=base)
        self.keep = keep
        self.env = dict(os.environ)
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        # The socket bus is opt-in; a loader built before the opt-in ignores it.
        self.env["QEL_VIRTUAL_USB"] = "1"
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("QEL_UI_TRACE", None)
        # The driver reads no progress step, so the loader is not asked to write a line per
        # block: the figures are the loader's, not its probe's (a loader built before the
        # switch ignores it and traces every step).
        if full_trace:
            self.env.pop("QEL_UI_TRACE_DETAIL", None)
        else:
            self.env["QEL_UI_TRACE_DETAIL"] = "states"
        self.env["QT_QPA_PLATFORMTHEME"] = ""
        self.runtime = runtime
        self.procs = []
        bus, self.env["DBUS_SESSION_BUS_ADDRESS"] = harness.start_session_bus()
        self.procs.append(bus)
        x, self.env["DISPLAY"] = harness.start_xvfb()
        self.procs.append(x)

    def _spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            pass
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return p.returncode


def xdotool(world, *args):
    r = subprocess.run(["xdotool", *args], env=world.env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=20)
    if r.returncode != 0:
        raise Failure("xdotool %s: %s" % (" ".join(args), r.stderr.decode().strip()))
    return r.stdout.decode()


def wait_trace(trace, proc, pred, timeout_s, what, poll_s=0.001, after=-1):
    """Waits for a trace line after line number `after`; (index, line)."""
    deadline = time.monotonic() + timeout_s
    while True:
        trace.poll()
        found = trace.find(pred, after)
        if found is not None:
            return found
        if proc.poll() is not None:
            raise Failure("the loader ended (status %s) while waiting for %s" % (proc.returncode,
                                                                                what))
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(poll_s)


def start_device(world, argv, out_path):
    """Starts a device simulator (qel-devsim or qel-chipsim), its output to out_path, and
    waits for its READY line; the caller stops it."""
    with open(out_path, "wb") as out:
        dev = subprocess.Popen(argv, env=world.env, stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while b"READY" not in open(out_path, "rb").read():
        if dev.poll() is not None or time.monotonic() > deadline:
            stop(dev)
            raise Failure("%s did not get ready" % os.path.basename(argv[0]))
        time.sleep(0.01)
    return dev


def point_at_load_button(world, trace, proc, timeout_s, poll_s=0.001):
    """Waits for the window and its load button, then puts the pointer on the button, as an
    operator about to press it. Returns the trace lines of the window shown and of the
    button's show, with the latter's index (where the press is looked for after)."""
    _, shown = wait_trace(trace, proc, lambda e: e.get("form") == "shown", timeout_s,
                          "the window", poll_s=poll_s)
    if trace.origin_ms is None:
        raise Failure("the UI trace has no origin line (a loader built before it existed?)")
    ready, _ = wait_trace(trace, proc,
                          lambda e: e.get("ctl") == "Button1" and e.get("visible") is True,
                          timeout_s, "the load button", poll_s=poll_s)
    wid = xdotool(world, "search", "--name", "^%s$" % CAPTION).split()
    if not wid:
        raise Failure("no loader window")
    xdotool(world, "mousemove", "--window", wid[0], str(BUTTON1[0]), str(BUTTON1[1]))
    time.sleep(0.05)  # let the pointer motion settle before the clock starts
    return shown, ready


def one_load(world, loader, devsim, image, delay_ms, index, hang_s, label="this", chip=False):
    """One load; with chip, devsim is qel-chipsim and the loader reaches the device through the
    real libusb against the emulated chip (umockdev's preload), not the socket bus."""
    size = len(image)
    # One trace file per load: the loader appends to it.
    tag = "%s-%s%s-%d-%d" % (label, os.path.basename(loader), "-chip" if chip else "", delay_ms,
                             index)
    dev_out_path = os.path.join(world.dir, tag + ".devsim.out")
    trace_path = os.path.join(world.dir, tag + ".trace")
    argv = [devsim, "--hash-range", "0:%d" % size]
    # On the chip road the reply waits for the chip's latency timer; the device answers at once.
    argv += [] if chip else ["--reply-delay-ms", str(delay_ms)]
    if world.keep:  # the device's log of every frame, for a closer look afterwards
        argv += ["--log", os.path.join(world.dir, tag + ".device.log")]
    dev = start_device(world, argv, dev_out_path)
    loader_proc = None
    try:
        env = dict(world.env)
        env["QEL_UI_TRACE"] = trace_path
        if chip:
            ready = [ln for ln in open(dev_out_path, "rb").read().decode().splitlines()
                     if ln.startswith("READY ")][0].split()
            env.pop("QEL_VIRTUAL_USB", None)  # only the chip is to be found
            env["LD_PRELOAD"] = "libumockdev-preload.so.0"
            env["UMOCKDEV_DIR"] = ready[1]
        trace = Trace(trace_path)
        t_start = now_ms()
        loader_proc = subprocess.Popen([loader], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        pid = loader_proc.pid
        shown, ready = point_at_load_button(world, trace, loader_proc, 30, poll_s=0.002)

        cpu0, (cpu0_exact, runs0) = cpu_ticks_ms(pid), cpu_exact(pid)
        dev0, win0 = cpu_exact(dev.pid)[0], window_thread_ms(pid)
        t_press = now_ms()
        xdotool(world, "click", "1")
        at, handler = wait_trace(trace, loader_proc, lambda e: e.get("ctl") == "Button1" and
                                 e.get("visible") is False, hang_s, "the load to start",
                                 after=ready)
        at, done = wait_trace(trace, loader_proc, lambda e: e.get("ctl") == "Label8" and
                              e.get("text") in (DONE, "Ошибка CRC"), hang_s,
                              "the check's result", after=at)
        cpu1, (cpu1_exact, runs1) = cpu_ticks_ms(pid), cpu_exact(pid)
        dev1, win1 = cpu_exact(dev.pid)[0], window_thread_ms(pid)
        t_seen = now_ms()
        if done["text"] != DONE:
            raise Failure("status " + done["text"])
        _, full = wait_trace(trace, loader_proc, lambda e: e.get("ctl") == "Label5" and
                             e.get("text") == NEW_VERSION, hang_s, "the read-back", after=at)
        rss_kib = status_kib(pid, "VmHWM")
        try:
            rc = loader_proc.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the loader did not close itself")
        if rc != 0:
            raise Failure("the loader exited with %d" % rc)
        trace.poll()
        boxes = [e["box"] for e in trace.lines if "box" in e]
        if boxes:
            raise Failure("message boxes during the load: %s" % boxes)
    finally:
        if loader_proc is not None:
            stop(loader_proc)
        stop(dev)

    summary, chip_stats = None, None
    with open(dev_out_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if '"summary"' in line:
                summary = json.loads(line)
            elif line.startswith('{"chip"'):
                chip_stats = json.loads(line)
    if summary is None:
        raise Failure("no device summary")
    want = hashlib.sha256(image).hexdigest()
    if summary.get("sha256") != want or summary.get("stamp") != NEW_VERSION or \
            summary.get("resets") != 1:
        raise Failure("device after the load: %s" % summary)

    wall = trace.abs_ms(done) - t_press
    return {
        "wall_ms": round(wall, 1),
        "full_ms": round(trace.abs_ms(full) - t_press, 1),
        "handler_ms": round(trace.abs_ms(handler) - t_press, 1),
        "cpu_ms": round(cpu1 - cpu0, 1),
        "cpu_exact_ms": round(cpu1_exact - cpu0_exact, 2),
        "cpu_window_ms": round(t_seen - t_press, 1),
        "thread_runs": runs1 - runs0,
        # The device's (or the chip emulator's) own CPU over the same interval, never the loader's.
        "device_cpu_ms": round(dev1 - dev0, 2),
        "window_cpu_ms": round(win1 - win0, 2),
        "chip": chip_stats,
        "rss_kib": rss_kib,
        "startup_ms": round(trace.abs_ms(shown) - t_start, 1),
    }


def floor_run(floor, delay_ms, exchanges):
    """One run of the floor program (qel-bench-floor) over the same exchanges as a load."""
    r = subprocess.run([floor, "--exchanges", str(exchanges), "--delay-ms", str(delay_ms)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if r.returncode != 0:
        raise Failure("qel-bench-floor: %s" % r.stderr.decode().strip())
    return json.loads(r.stdout.decode())


def search_cost(world, loader, idle_s, trials, tag):
    """CPU of a loader that searches for an absent device, and how soon it opens one that
    appears. The driver is the device: it binds the device's socket and times the connect."""
    bus = os.path.join(world.runtime, "qel-usb")
    os.makedirs(bus, 0o700, exist_ok=True)
    os.chmod(bus, 0o700)
    sock_path = os.path.join(bus, "QEL USB Interface.sock")
    trace_path = os.path.join(world.dir, "search-%s.trace" % tag)
    env = dict(world.env)
    env["QEL_UI_TRACE"] = trace_path
    trace = Trace(trace_path)
    proc = subprocess.Popen([loader], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    out = {}
    try:
        # "НЕТ УСТРОЙСТВА": the own road has begun and the link thread is searching.
        wait_trace(trace, proc, lambda e: e.get("ctl") == "Label8" and
                   e.get("text") == "НЕТ УСТРОЙСТВА", 30, "the no-device status", poll_s=0.01)
        time.sleep(0.5)
        c0, (e0, r0), t0 = cpu_ticks_ms(proc.pid), cpu_exact(proc.pid), now_ms()
        time.sleep(idle_s)
        c1, (e1, r1), t1 = cpu_ticks_ms(proc.pid), cpu_exact(proc.pid), now_ms()
        span_s = (t1 - t0) / 1000
        out.update({"idle_s": round(span_s, 2),
                    "cpu_ms_per_s": round((e1 - e0) / span_s, 3),
                    "cpu_ticks_ms_per_s": round((c1 - c0) / span_s, 2),
                    "runs_per_s": round((r1 - r0) / span_s, 1)})
        latencies = []
        for _ in range(trials):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                listener.bind(sock_path)
                listener.listen(1)
                t_up = now_ms()
                listener.settimeout(5)
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    latencies.append(None)
                    continue
                latencies.append(now_ms() - t_up)
                conn.sendall(b"OPEN\n")
                time.sleep(0.05)
                # Gone again: the loader's next queue query fails and it searches anew.
                conn.close()
            finally:
                listener.close()
                try:
                    os.unlink(sock_path)
                except FileNotFoundError:
                    pass
            time.sleep(0.3)
        out["open_ms"] = [None if x is None else round(x, 2) for x in latencies]
    finally:
        stop(proc)
    return out


def summarise(build, name, size, delay_ms, loads, failures):
    floor_done, ex_done = floor_ms(size, delay_ms, "done")
    floor_full, ex_full = floor_ms(size, delay_ms, "full")
    floors = [x["floor"] for x in loads if x.get("floor")]
    out = {"build": build, "image": name, "image_bytes": size, "delay_ms": delay_ms,
           "loads": len(loads), "failed": failures, "floor_ms": floor_done,
           "exchanges": ex_done, "floor_full_ms": floor_full, "exchanges_full": ex_full,
           "runs": loads}
    if floors:
        out["floor_cpu_us_per_exchange"] = round(
            statistics.median(f["cpu_us_per_exchange"] for f in floors), 1)
        # Its window thread alone, beside the loader's: where the two differ most.
        windows = [f["window_us_per_exchange"] for f in floors if "window_us_per_exchange" in f]
        if windows:
            out["floor_window_us_per_exchange"] = round(statistics.median(windows), 1)
        out["floor_runs_per_exchange"] = round(
            statistics.median(f["runs_per_exchange"] for f in floors), 2)
        out["floor_wall_over_floor"] = round(
            statistics.median(f["wall_ms"] for f in floors) / floor_done, 4)
    if not loads:
        return out

    def med(key):
        return statistics.median(x[key] for x in loads)

    walls = [x["wall_ms"] for x in loads]
    out.update({
        "wall_ms": {"median": med("wall_ms"), "min": min(walls), "max": max(walls)},
        "wall_over_floor": round(med("wall_ms") / floor_done, 4),
        "full_ms_median": med("full_ms"),
        "full_over_floor": round(med("full_ms") / floor_full, 4),
        "handler_ms_median": med("handler_ms"),
        # CPU over the interval it was sampled in (press to the done line being seen).
        "cpu_ms_median": med("cpu_ms"),
        "cpu_over_wall": round(statistics.median(x["cpu_ms"] / x["cpu_window_ms"]
                                                 for x in loads), 4),
        "cpu_exact_ms_median": med("cpu_exact_ms"),
        "cpu_exact_over_wall": round(statistics.median(x["cpu_exact_ms"] / x["cpu_window_ms"]
                                                       for x in loads), 4),
        # How often the loader's threads were put on a CPU, per exchange, and what each cost.
        "thread_runs_per_exchange": round(med("thread_runs") / ex_done, 2),
        "cpu_us_per_thread_run": round(1000 * med("cpu_exact_ms") / med("thread_runs"), 1),
        "rss_mib_max": round(max(x["rss_kib"] for x in loads) / 1024, 1),
        "startup_ms_median": med("startup_ms"),
        "cpu_us_per_exchange": round(1000 * med("cpu_exact_ms") / ex_done, 1),
        "device_cpu_us_per_exchange": round(1000 * med("device_cpu_ms") / ex_done, 1),
        # The window thread's share; the rest is the link thread's and Qt's own threads'.
        "window_cpu_us_per_exchange": round(1000 * med("window_cpu_ms") / ex_done, 1),
    })
    # Each load against the floor run made right after it: the pair shares the machine's state.
    paired = [(1000 * x["cpu_exact_ms"] / ex_done) / x["floor"]["cpu_us_per_exchange"]
              for x in loads if x.get("floor")]
    if paired:
        out["cpu_over_floor_cpu"] = round(statistics.median(paired), 3)
    return out


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem_kib = int(f.readline().split()[1])
    except OSError:
        mem_kib = 0
    return {"nproc": os.cpu_count(), "cpu": model, "ram_gib": round(mem_kib / 1024 / 1024, 1),
            "kernel": platform.release()}


def render(rows):
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for n, row in enumerate(rows):
        lines.append("  ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * wd for wd in widths))
    return "\n".join(lines)


def table(results):
    head = ("build", "image", "delay", "loads", "wall median [min..max] ms", "floor ms",
            "wall/floor", "full/floor", "CPU us/exch", "window thread us/exch", "floor prog us/exch",
            "floor prog window thread", "CPU/floor prog",
            "floor prog wall/floor", "device us/exch", "runs/exch", "floor prog runs/exch",
            "us/run", "CPU/wall",
            "peak RSS", "start->window")
    rows = [head]
    for r in results:
        if "wall_ms" not in r:
            rows.append((r["build"], r["image"], "%d ms" % r["delay_ms"], "0/%d" % r["failed"]) +
                        ("-",) * (len(head) - 4))
            continue
        w = r["wall_ms"]
        rows.append((
            r["build"],
            "%s (%d B)" % (r["image"], r["image_bytes"]),
            "%d ms" % r["delay_ms"],
            "%d" % r["loads"] + (" (%d failed)" % r["failed"] if r["failed"] else ""),
            "%.0f [%.0f..%.0f]" % (w["median"], w["min"], w["max"]),
            "%d" % r["floor_ms"],
            "%.3f" % r["wall_over_floor"],
            "%.3f" % r["full_over_floor"],
            "%.0f" % r["cpu_us_per_exchange"],
            "%.0f" % r["window_cpu_us_per_exchange"],
            "%.0f" % r["floor_cpu_us_per_exchange"] if "floor_cpu_us_per_exchange" in r else "-",
            ("%.0f" % r["floor_window_us_per_exchange"]
             if "floor_window_us_per_exchange" in r else "-"),
            "%.2f" % r["cpu_over_floor_cpu"] if "cpu_over_floor_cpu" in r else "-",
            "%.3f" % r["floor_wall_over_floor"] if "floor_wall_over_floor" in r else "-",
            "%.0f" % r["device_cpu_us_per_exchange"],
            "%.2f" % r["thread_runs_per_exchange"],
            "%.2f" % r["floor_runs_per_exchange"] if "floor_runs_per_exchange" in r else "-",
            "%.0f" % r["cpu_us_per_thread_run"],
            "%.4f" % r["cpu_exact_over_wall"],
            "%.1f MiB" % r["rss_mib_max"],
            "%.0f ms" % r["startup_ms_median"],
        ))
    return render(rows)


def search_table(searches):
    rows = [("build", "idle s", "CPU ms/s (% of a core x10)", "runs/s", "open after appearing ms")]
    for label, r in searches:
        opens = [x for x in r.get("open_ms", []) if x is not None]
        missed = len(r.get("open_ms", [])) - len(opens)
        rows.append((label, "%.1f" % r["idle_s"], "%.3f" % r["cpu_ms_per_s"],
                     "%.1f" % r["runs_per_s"],
                     ("median %.1f, max %.1f" % (statistics.median(opens), max(opens))
                      if opens else "-") + (" (%d not opened in 5 s)" % missed if missed else "")))
    return render(rows)


def delays(text):
    return [int(x) for x in text.split(",") if x.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--json", required=True)
    ap.add_argument("--image", help="the embedded image (default firmware/image/QEL.bin)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--delays", type=delays, default=[0, 1, 16])
    ap.add_argument("--big-runs", type=int, default=3)
    ap.add_argument("--big-delays", type=delays, default=[0, 1, 16])
    ap.add_argument("--hang-s", type=float, default=120, help="bound of one wait (a hang)")
    ap.add_argument("--wakecost", help="the wake-up cost probe (qel-bench-wakecost) to run")
    ap.add_argument("--floor", help="the floor program (qel-bench-floor), run after every load")
    ap.add_argument("--compare", action="append", default=[], metavar="LABEL=BUILD_DIR",
                    help="another tree's loader, run beside each load of --build")
    ap.add_argument("--qtwake", help="the toolkit wait probe (qel-bench-qtwake) to run")
    ap.add_argument("--barpaint", help="the progress step probe (qel-bench-barpaint) to run, "
                    "as the loader sends its window and as Qt does by default")
    ap.add_argument("--chip-runs", type=int, default=0,
                    help="loads over the emulated chip (qel-chipsim), per tree that has it")
    ap.add_argument("--search-rounds", type=int, default=0,
                    help="times to measure the search for an absent device (per tree)")
    ap.add_argument("--search-s", type=float, default=5, help="seconds of that search measured")
    ap.add_argument("--search-trials", type=int, default=5,
                    help="times a device appears during it, to time the open")
    ap.add_argument("--keep", action="store_true", help="keep the traces and logs")
    ap.add_argument("--full-trace", action="store_true",
                    help="let the loaders trace every progress step as well")
    args = ap.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The tree measured, then any others to compare with, each load of one beside the same
    # load of the others.
    builds = [("this", args.build)] + [tuple(c.split("=", 1)) for c in args.compare]
    small = args.image or os.path.join(root, "firmware", "image", "QEL.bin")
    images = []
    if args.runs > 0:
        images.append(("QEL.bin", os.path.join("app", "qel-loader"), small, args.delays,
                       args.runs, False))
    if args.big_runs > 0:
        images.append(("64 KiB", os.path.join("bench", "qel-loader-64k"),
                       os.path.join(args.build, "bench", "image-64k", "QEL-64k.bin"),
                       args.big_delays, args.big_runs, False))
    if args.chip_runs > 0:
        # The emulated chip answers after its latency timer: that is the row's delay.
        images.append(("QEL.bin chip", os.path.join("app", "qel-loader"), small,
                       [CHIP_LATENCY_MS], args.chip_runs, True))
    needed = [os.path.join(b, "sim", "devsim", "qel-devsim") for _, b in builds]
    needed += [os.path.join(b, img[1]) for _, b in builds for img in images]
    needed += [args.floor] if args.floor else []
    for path in needed:
        if not os.access(path, os.X_OK):
            print("bench: missing program %s" % path, file=sys.stderr)
            return 1

    wake = None
    if args.wakecost:
        r = subprocess.run([args.wakecost], stdout=subprocess.PIPE, timeout=60)
        if r.returncode == 0:
            wake = json.loads(r.stdout.decode())

    world = World(args.keep, args.full_trace)
    results, searches = [], []
    qtwake, barpaint = [], []
    try:
        # The toolkit's reply wait against a bare wake, on the benchmark's X server.
        for label, build in builds if args.qtwake else []:
            program = args.qtwake if label == "this" else \
                os.path.join(build, "bench", "qel-bench-qtwake")
            if not os.access(program, os.X_OK):
                continue
            for _ in range(3):
                r = subprocess.run([program], env=world.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=120)
                if r.returncode == 0:
                    qtwake.append(dict(json.loads(r.stdout.decode()), build=label))
        # What one drawn progress step costs, on the benchmark's X server, both ways of sending.
        for _ in range(3 if args.barpaint else 0):
            for extra in ([], ["--shm"]):
                r = subprocess.run([args.barpaint, *extra], env=world.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=120)
                if r.returncode == 0:
                    barpaint.append(json.loads(r.stdout.decode()))
        for name, program, image_path, delay_list, runs, chip in images:
            device = os.path.join("sim", "chipsim", "qel-chipsim") if chip else \
                os.path.join("sim", "devsim", "qel-devsim")
            # A tree from before the emulator has no chip row.
            road = [(label, b) for label, b in builds if os.access(os.path.join(b, device),
                                                                    os.X_OK)]
            with open(image_path, "rb") as f:
                image = f.read()
            _, exchanges = floor_ms(len(image), 0, "done")
            for d in delay_list:
                groups = {label: ([], [0]) for label, _ in road}
                for i in range(runs):
                    for label, build in road:
                        loads, failed = groups[label]
                        try:
                            r = one_load(world, os.path.join(build, program),
                                         os.path.join(build, device), image, d, i, args.hang_s,
                                         label, chip)
                            if args.floor:
                                r["floor"] = floor_run(args.floor, d, exchanges)
                            loads.append(r)
                            print("bench: %s %s delay %2d ms load %d: wall %.0f ms, %.0f us CPU "
                                  "per exchange%s" %
                                  (label, name, d, i + 1, r["wall_ms"],
                                   1000 * r["cpu_exact_ms"] / exchanges,
                                   " (floor program %.0f)" % r["floor"]["cpu_us_per_exchange"]
                                   if args.floor else ""), file=sys.stderr)
                        except (Failure, OSError, subprocess.SubprocessError) as e:
                            failed[0] += 1
                            print("bench: %s %s delay %d ms load %d FAILED: %s" %
                                  (label, name, d, i + 1, e), file=sys.stderr)
                for label, _ in road:
                    loads, failed = groups[label]
                    results.append(summarise(label, name, len(image), d, loads, failed[0]))
        for i in range(args.search_rounds):
            for label, build in builds:
                try:
                    r = search_cost(world, os.path.join(build, "app", "qel-loader"),
                                    args.search_s, args.search_trials, "%s-%d" % (label, i))
                    searches.append((label, r))
                    print("bench: %s search for an absent device: %.3f ms CPU per second, "
                          "opened after %s ms" % (label, r["cpu_ms_per_s"], r["open_ms"]),
                          file=sys.stderr)
                except (Failure, OSError, subprocess.SubprocessError) as e:
                    print("bench: %s search FAILED: %s" % (label, e), file=sys.stderr)
                    searches.append((label, {"failed": str(e)}))
    finally:
        world.close()
        if args.keep:
            print("bench: traces and logs kept in %s" % world.dir, file=sys.stderr)

    report = {
        "machine": machine(),
        "method": "loader and qel-devsim as separate processes on a private virtual bus, "
                  "private D-Bus session and Xvfb; the driver presses the load button with "
                  "xdotool and reads the loader's UI trace",
        "after_frame_pause_ms": AFTER_FRAME_MS,
        "wake_cost": wake,
        "results": results,
        "search": [dict(r, build=label) for label, r in searches],
        "qt_wait": qtwake,
        "progress_step": barpaint,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(report, f, indent=1, ensure_ascii=False)
        f.write("\n")
    m = report["machine"]
    print("machine: %d CPUs, %s, %.1f GiB RAM, Linux %s" % (m["nproc"], m["cpu"], m["ram_gib"],
                                                            m["kernel"]))
    if wake:
        print("one 5 ms sleep and its wake-up: %.0f us CPU, ends %.0f us late (condition wait; "
              "%.0f us late with the default timer slack); %.0f us CPU, %.0f us late (poll)" %
              (wake["cond_wait_cpu_us"], wake["cond_wait_late_us"],
               wake["default_slack_cond_wait_late_us"], wake["poll_cpu_us"],
               wake["poll_late_us"]))
    for w in qtwake:
        print("%s: the toolkit's reply wait %.1f us of the window thread's CPU, a bare wake %.1f "
              "us, a pump with nothing pending %.1f us" % (w["build"], w["wait_message_us"],
                                                          w["bare_us"], w["pump_us"]))
    for shm in (False, True):
        steps = [b for b in barpaint if b["shm"] == shm]
        if steps:
            way = "through MIT-SHM, Qt's default" if shm else "as the loader sends it"
            print("one drawn progress step (%s): %s us of the process's CPU, %s us of the window "
                  "thread's" % (way, ", ".join("%.0f" % b["process_us_per_repaint"] for b in steps),
                                ", ".join("%.0f" % b["window_thread_us_per_repaint"]
                                          for b in steps)))
    print(table(results))
    good = [(label, r) for label, r in searches if "failed" not in r]
    if good:
        print("searching for an absent device, then a device appearing:")
        print(search_table(good))
    print("figures written to %s" % args.json)
    ok = all(r["failed"] == 0 for r in results) and all("failed" not in r for _, r in searches)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
