"""The fault campaign: one full load per (request, fault), real processes against qel-devsim
(the socket road) or against qel-chipsim's emulated FT232R through the real libusb (--road chip).

For every request of a load (260 block writes, the check, the stamp, the read-back, the reset)
the device is made to misbehave once on that request:
  unplug   unplugged right after receiving it, plugged in again 300 ms later
  drop     its reply not sent
  corrupt  its reply's frame check byte wrong
  late     its reply sent after the loader's wait has ended
(the reset has no reply: only unplug applies to it). Boxes are answered with Enter, as an
operator would. Every run checks the invariant:
  - "ЗАГРУЗКА ЗАВЕРШЕНА" is shown only when the device's memory over the image equals the image;
  - the loader ends with exit code 0, within a generous bound (no crash, no hang);
  - no thread and no descriptor more at the load's end than when the window was ready;
  - after a failed load, a fresh loader against the same device, faults cleared, loads the
    image and the stamp 2.10.

usage: campaign.py BUILD_DIR IMAGE_FILE [--sample | --full] [--jobs N] [--json FILE]
                   [--only FAULT:TARGET ...] [--faults FAULT ...] [--operator-ms N] [--keep]
                   [--road socket|chip]
Exit status 0 when every run kept the invariant and every fault hit its request.
"""

import argparse
import collections
import subprocess
import concurrent.futures
import hashlib
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

DONE = "ЗАГРУЗКА ЗАВЕРШЕНА"
CRC_ERROR = "Ошибка CRC"
NO_LINK_AFTER = "Нет связи"
ERROR_WRITE = "Error Write"
BLOCKS = 260
FAULTS = ("unplug", "drop", "corrupt", "late")
REPLUG_MS = 300
# Generous bounds that only catch a hang.
LOAD_BOUND_S = 240
EXIT_BOUND_S = 30

# Xlib is used from several worker threads (the close box); one display at a time.
_x_lock = threading.Lock()


def targets(full):
    """(name, request number, reply number or None) of every request of a load. The device
    counts requests from its start: 1 the opening request, 2 the first version read; its
    replies: 1 that version read, then one per request that has one."""
    out = [("block%d" % k, 3 + k, 2 + k) for k in range(BLOCKS)]
    out += [("check", 263, 262), ("stamp", 264, 263), ("readback", 265, 264), ("reset", 266, None)]
    if full:
        return out
    keep = {"block0", "block%d" % (BLOCKS // 2), "block%d" % (BLOCKS - 1), "check", "stamp",
            "readback", "reset"}
    return [t for t in out if t[0] in keep]


def device_args(fault, request_no, reply_no):
    if fault == "unplug":
        return ["--unplug-after-request", str(request_no), "--replug-after-ms", str(REPLUG_MS)]
    return {"drop": ["--drop-reply"], "corrupt": ["--corrupt-reply"],
            "late": ["--late-reply"]}[fault] + [str(reply_no)]


def request_label(rec):
    name = rec.get("name")
    if name == "write-block":
        p = bytes.fromhex(rec["payload"])
        return "block%d" % ((p[2] | (p[3] << 8)) // 64)
    return {"read-check": "check", "write-stamp": "stamp", "read-version": "readback",
            "reset": "reset"}.get(name, name)


# Qt's global thread pool starts and retires workers of its own (each with one eventfd) when
# the toolkit needs them; they are bounded by Qt and end after 30 s idle, so they are counted
# apart and taken off both figures.
POOLED = "Thread (pooled)"


def unconnected_unix_sockets():
    """Inodes of Unix stream sockets that were never connected nor listen. umockdev's preload
    library makes one in the loader for every failed open of a /dev node and never closes it
    (the kernel's own failed open leaves nothing): on the chip road those are the emulation's,
    not the loader's, and are taken off the descriptor figure."""
    out = set()
    try:
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                cols = line.split()
                # Flags 0 (not listening), type 0001 (stream), state 01 (unconnected), no path.
                if len(cols) == 7 and cols[3] == "00000000" and cols[4] == "0001" and \
                        cols[5] == "01":
                    out.add(cols[6])
    except OSError:
        pass
    return out


def ioctl_client_sockets():
    """Inodes of the client ends of umockdev's ioctl sockets: the preload library pairs every
    open of an emulated node with a socket connected to the node's handler in qel-chipsim, and
    closes it with the node; it also keeps one, connected, after an open that failed while the
    node's handler was still there. A real machine has none of them (a handle the loader kept
    still shows as its node), so they are taken off the descriptor figure as well. The handler's
    accepted end names the listening path; its peer is the loader's end (ss, from sock_diag)."""
    out = set()
    try:
        r = subprocess.run(["ss", "-xaHn"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return out
    for line in r.stdout.splitlines():
        cols = line.split()
        # Netid State Recv-Q Send-Q Local Inode Peer PeerInode
        if len(cols) == 8 and cols[0] == "u_str" and "/ioctl/" in cols[4] and \
                "umockdev" in cols[4] and cols[7] != "0":
            out.add(cols[7])
    return out


def counts(pid, road="socket"):
    """(threads, descriptors, Qt pool workers) of a live process, pool workers taken off, and
    on the chip road umockdev's sockets too; then the descriptors counted, by kind (a socket or
    pipe without its inode, a USB node without its number, "(deleted)" when its plug is gone)."""
    try:
        names = []
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names.append(f.read().strip())
        fd_dir = "/proc/%d/fd" % pid
        links = []
        for fd in os.listdir(fd_dir):
            try:
                links.append(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass
    except (FileNotFoundError, ProcessLookupError):
        return None
    if road == "chip":
        emulation = unconnected_unix_sockets() | ioctl_client_sockets()
        links = [ln for ln in links if not (ln.startswith("socket:[") and ln[8:-1] in emulation)]
    kinds = collections.Counter()
    for ln in links:
        if ln.startswith(("socket:[", "pipe:[")):
            ln = ln.split(":[")[0]
        elif "/dev/bus/usb/" in ln:
            ln = "usb node" + (" (deleted)" if ln.endswith("(deleted)") else "")
        kinds[ln] += 1
    pooled = names.count(POOLED)
    return (len(names) - pooled, len(links) - pooled, pooled), kinds


def settled_counts(pid, seconds, pick, road="socket", closing=None):
    """The highest (pick=max) or lowest (pick=min) figures seen over a short window, and the
    descriptors by kind of a sample with that descriptor figure. With closing (a test that the
    program has begun to end), the window stops there and keeps only the samples taken before
    it: a program letting go of everything would hide a leak."""
    samples = []
    end = time.time() + seconds
    while True:
        c = counts(pid, road)
        if closing is not None and closing():
            break
        if c:
            samples.append(c)
        if time.time() >= end:
            break
        time.sleep(0.05)
    if not samples:
        return None, None
    figures = tuple(pick(c[0][i] for c in samples) for i in range(3))
    return figures, next(k for c, k in samples if c[1] == figures[1])


def status_texts(env):
    return [x["text"] for x in env.trace() if x.get("ctl") == "Label8" and "text" in x]


def run_case(build, image_sha, fault, target, keep=False, reaction_s=0.0, road="socket"):
    name, request_no, reply_no = target
    rec = {"fault": fault, "target": name, "request": request_no, "reply": reply_no,
           "violations": [], "errors": []}
    t0 = time.time()
    env = harness.Env(build, keep=keep, road=road)
    try:
        _first_load(env, rec, image_sha, device_args(fault, request_no, reply_no), reaction_s)
        if not rec.get("succeeded") and not rec["violations"]:
            _second_load(env, rec, image_sha)
        elif "summary" not in rec:
            rec["summary"] = env.stop_device()
    except harness.Failure as ex:
        rec["errors"].append(str(ex).splitlines()[0] if str(ex) else "failure")
        if "hang" in str(ex) or "did not end" in str(ex):
            rec["violations"].append("hang: " + str(ex).splitlines()[0])
    finally:
        rec["seconds"] = round(time.time() - t0, 2)
        if keep:
            rec["dir"] = env.dir
        env.close()
    return rec


def _first_load(env, rec, image_sha, args, reaction_s):
    env.device(*args)
    env.start_loader()
    env.wait_trace(lambda x: x.get("ctl") == "Button1" and x.get("visible") is True, 20,
                   "the load button")
    pid = env.loader.p.pid
    # Lazily started helpers may still come up around the first show: the baseline is the
    # highest figure of a settling second, the end figure the lowest of half a second.
    rec["counts_ready"], rec["fds_ready"] = settled_counts(pid, 1.0, max, env.road)
    t_click = time.time()
    env.click("Button1")

    def ended():
        trace = env.trace()
        if not env.loader.alive():
            return True
        texts = {x["text"] for x in trace if x.get("ctl") == "Label8" and "text" in x}
        if texts & {CRC_ERROR, NO_LINK_AFTER}:
            return True
        if any(x.get("box_closed") == ERROR_WRITE for x in trace):
            return True
        # Step 8 of a good load: the new version shown, just before the reset.
        return any(x.get("ctl") == "Label5" and x.get("text") == "2.10" for x in trace)

    try:
        harness.answer_boxes_until(env, ended, LOAD_BOUND_S, reaction_s)
    except harness.Failure:
        raise harness.Failure("hang: the load did not end within %ss" % LOAD_BOUND_S)
    rec["load_seconds"] = round(time.time() - t_click, 2)
    # Over 1.5 s: a descriptor the link is just letting go of (a reopen after an unplug) can
    # take longer than half a second on a loaded machine, while one that leaked stays. A good
    # load's window closes itself two seconds after the version shows, which on a loaded machine
    # comes inside those 1.5 s: only what was measured before the form went counts (seen: no
    # descriptor left, or fewer than the pool workers, as the loader ended).
    rec["counts_end"], rec["fds_end"] = None, None
    if env.loader.alive():
        rec["counts_end"], rec["fds_end"] = settled_counts(
            pid, 1.5, min, env.road, closing=lambda: not env.loader.alive() or any(
                x.get("form") == "destroyed" for x in env.trace()))
    if rec["counts_end"] is None and rec.get("counts_ready"):
        rec["errors"].append("no figures at the load's end before the loader closed")
    succeeded = any(x.get("ctl") == "Label5" and x.get("text") == "2.10" for x in env.trace())
    closed_itself = False
    if succeeded:
        try:
            code = env.wait_loader_exit(EXIT_BOUND_S)
            closed_itself = True
        except harness.Failure:
            code = None
    else:
        # A failed load leaves the window open; the operator closes it.
        time.sleep(2.5)
        closed_itself = not env.loader.alive()
        if env.loader.alive():
            with _x_lock:
                env.close_box_of_window()
        try:
            code = env.wait_loader_exit(EXIT_BOUND_S)
        except harness.Failure:
            code = None
    trace = env.trace()
    rec["status"] = status_texts(env)
    rec["boxes"] = [b["box"] for b in trace if "box" in b]
    rec["closed_itself"] = closed_itself
    rec["exit_code"] = code
    rec["succeeded"] = succeeded and closed_itself and code == 0
    rec["injected_on"] = [request_label(r) for r in env.device_requests() if r.get("fault")]
    rec["summary"] = harness.clear_device_faults(env)
    _check_first(rec, image_sha)


def _check_first(rec, image_sha):
    v = rec["violations"]
    if DONE in rec["status"] and rec["summary"]["sha256"] != image_sha:
        v.append("success shown, image not in the device")
    if rec["exit_code"] is None:
        v.append("hang: the loader did not end after the load")
    elif rec["exit_code"] != 0:
        v.append("exit code %s" % rec["exit_code"])
    ready, end = rec.get("counts_ready"), rec.get("counts_end")
    if ready and end:
        if end[0] > ready[0]:
            v.append("threads %d at ready, %d at the load's end" % (ready[0], end[0]))
        if end[1] > ready[1]:
            v.append("descriptors %d at ready, %d at the load's end (%s)" %
                     (ready[1], end[1], kinds_differ(rec.get("fds_ready"), rec.get("fds_end"))))
    if rec["injected_on"][:1] != [rec["target"]]:
        rec["errors"].append("fault hit %s, not %s" % (rec["injected_on"], rec["target"]))


def kinds_differ(ready, end):
    """What the end has more or less of than ready, by kind: "+1 anon_inode, -1 socket"."""
    if ready is None or end is None:
        return "no listing"
    out = ["%+d %s" % (end.get(k, 0) - ready.get(k, 0), k) for k in sorted(set(ready) | set(end))
           if end.get(k, 0) != ready.get(k, 0)]
    return ", ".join(out) or "the same kinds"


def _second_load(env, rec, image_sha):
    t = time.time()
    harness.start_another_loader(env, "second")
    env.wait_trace(lambda x: x.get("ctl") == "Button1" and x.get("visible") is True, 20,
                   "the load button of the second loader")
    env.click("Button1")
    try:
        harness.answer_boxes_until(env, lambda: not env.loader.alive() or any(
            x.get("ctl") == "Label5" and x.get("text") == "2.10" for x in env.trace()),
            LOAD_BOUND_S)
    except harness.Failure:
        raise harness.Failure("hang: the second load did not end within %ss" % LOAD_BOUND_S)
    code = env.wait_loader_exit(EXIT_BOUND_S)
    summary = env.stop_device()
    second = {"status": status_texts(env), "boxes": [b["box"] for b in env.boxes()],
              "exit_code": code, "summary": summary, "seconds": round(time.time() - t, 2)}
    rec["second"] = second
    if not (DONE in second["status"] and code == 0 and summary["sha256"] == image_sha and
            summary["stamp"] == "2.10"):
        rec["violations"].append("second load with the fault removed did not succeed: %s" %
                                 json.dumps(second, ensure_ascii=False))


# Hostile ends of a run, on the own road: what the world does to the loader, and when (at
# block N of the load, or on the ready window). Each run then checks the invariant as above
# (success only with the image, the exit code, no hang) and that a fresh loader loads the
# same device afterwards. exit: the exit code the loader must end with; load: the load is
# started (and must complete unless the act ends the program).
HOSTILE = [
    dict(name="sigterm_mid_load", device=[], act="sigterm", block=100, exit=0, completes=True),
    dict(name="sighup_mid_load", device=[], act="sighup", block=100, exit=0, completes=True),
    dict(name="window_destroyed_mid_load", device=[], act="windowclose", block=100, exit=0,
         completes=True),
    # Before any load: the closing steps write the version back and reset the device.
    dict(name="window_destroyed_when_ready", device=[], act="windowclose", block=None, exit=0,
         completes=False),
    # The display gone: the platform ends the program with exit code 1.
    dict(name="display_lost_mid_load", device=[], act="kill_x", block=100, exit=1,
         completes=False),
    # "Загрузка" pressed while the cancel's closing steps wait for a silent device.
    dict(name="load_pressed_after_cancel", device=["--silent-after-reply", "1"],
         act="cancel_then_load", block=None, exit=0, completes=False),
]


def run_hostile(build, image_sha, case, keep=False, road="socket"):
    rec = {"fault": "hostile", "target": case["name"], "request": 0, "reply": None,
           "violations": [], "errors": []}
    t0 = time.time()
    env = harness.Env(build, keep=keep, road=road)
    try:
        _hostile_first(env, rec, image_sha, case)
        if not rec["violations"]:
            _second_load(env, rec, image_sha)
    except harness.Failure as ex:
        rec["errors"].append(str(ex).splitlines()[0] if str(ex) else "failure")
        if "hang" in str(ex) or "did not end" in str(ex):
            rec["violations"].append("hang: " + str(ex).splitlines()[0])
    finally:
        rec["seconds"] = round(time.time() - t0, 2)
        if keep:
            rec["dir"] = env.dir
        env.close()
    return rec


def _hostile_first(env, rec, image_sha, case):
    env.device(*case["device"])
    env.start_loader()
    env.wait_trace(lambda x: x.get("ctl") == "Button1" and x.get("visible") is True, 20,
                   "the load button")
    pid = env.loader.p.pid
    if case["block"] is not None:
        env.click("Button1")
        deadline = time.time() + LOAD_BOUND_S
        while sum(1 for r in env.device_requests() if r.get("name") == "write-block") < \
                case["block"]:
            if time.time() > deadline or not env.loader.alive():
                raise harness.Failure("hang: block %d never came" % case["block"])
            time.sleep(0.02)
    act = case["act"]
    if act == "sigterm":
        os.kill(pid, signal.SIGTERM)
    elif act == "sighup":
        os.kill(pid, signal.SIGHUP)
    elif act == "windowclose":
        with _x_lock:
            subprocess.run(["xdotool", "windowclose", env.wid], env=env.env, check=True)
    elif act == "kill_x":
        env._x.kill()
    elif act == "cancel_then_load":
        env.click("Button2")
        time.sleep(0.2)  # inside the closing steps' reply wait
        env.click("Button1")
    try:
        code = env.wait_loader_exit(LOAD_BOUND_S)
    except harness.Failure:
        code = None
    if case["completes"]:
        # The reset gets no reply and the loader may end right after it: give the device time
        # to read it before its summary is asked for (a load that never got there shows below).
        env.wait_device_requests(lambda reqs: any(r.get("name") == "reset" for r in reqs))
    trace = env.trace()
    rec["status"] = status_texts(env)
    rec["boxes"] = [b["box"] for b in trace if "box" in b]
    rec["exit_code"] = code
    rec["succeeded"] = DONE in rec["status"] and code == case["exit"]
    rec["injected_on"] = [case["name"]]
    rec["summary"] = harness.clear_device_faults(env)
    v = rec["violations"]
    if DONE in rec["status"] and rec["summary"]["sha256"] != image_sha:
        v.append("success shown, image not in the device")
    if code is None:
        v.append("hang: the loader did not end")
    elif code != case["exit"]:
        v.append("exit code %s, not %s" % (code, case["exit"]))
    if case["completes"] and not (rec["summary"]["sha256"] == image_sha and
                                  rec["summary"]["stamp"] == "2.10" and
                                  rec["summary"]["resets"] == 1):
        v.append("the load did not run on to its end: %s" % json.dumps(rec["summary"]))
    if act == "cancel_then_load" and any(r.get("name") == "write-block"
                                         for r in env.device_requests()):
        v.append("a load ran after the cancel")
    if act == "kill_x":
        if "display was lost" not in env.loader.output():
            v.append("no word on standard error about the lost display")
        # The second load needs a display again.
        env._x, env.env["DISPLAY"] = harness.start_xvfb()


def outcome(rec):
    if rec["errors"] and "status" not in rec:
        return "error"
    if rec["fault"] == "hostile" and not rec.get("succeeded"):
        return "ended, exit %s" % rec.get("exit_code")
    if rec.get("succeeded"):
        return "completed"
    st = rec.get("status", [])
    for text in (CRC_ERROR, NO_LINK_AFTER):
        if text in st:
            return text
    if ERROR_WRITE in rec.get("boxes", []):
        return ERROR_WRITE
    return "other"


def group(name):
    return "block" if name.startswith("block") else name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("image")
    ap.add_argument("--full", action="store_true", help="every request (default: a sample)")
    ap.add_argument("--sample", action="store_true")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--json")
    ap.add_argument("--only", nargs="*", help="FAULT:TARGET, e.g. late:block0")
    ap.add_argument("--faults", nargs="*", choices=FAULTS, help="only these faults")
    ap.add_argument("--operator-ms", type=int, default=0,
                    help="the operator's reaction before Enter on a box (default: at once)")
    ap.add_argument("--keep", action="store_true", help="keep each run's folder (logs, traces)")
    ap.add_argument("--hostile", action="store_true",
                    help="the table of hostile ends of a run instead of the device faults")
    ap.add_argument("--road", choices=harness.ROADS, default="socket",
                    help="the device on the socket bus, or the emulated chip (default: socket)")
    a = ap.parse_args()
    with open(a.image, "rb") as f:
        image_sha = hashlib.sha256(f.read()).hexdigest()

    cases, not_applicable = [], []
    for t in targets(a.full):
        for fault in FAULTS:
            if t[2] is None and fault != "unplug":
                not_applicable.append((fault, t[0]))
                continue
            if a.only and "%s:%s" % (fault, t[0]) not in a.only:
                continue
            if a.faults and fault not in a.faults:
                continue
            cases.append((fault, t))
    if a.hostile:
        not_applicable = []
        cases = [("hostile", c) for c in HOSTILE
                 if not a.only or "hostile:%s" % c["name"] in a.only]
    print("campaign: %d runs (%d not applicable), %d workers, %s road" %
          (len(cases), len(not_applicable), a.jobs, a.road), flush=True)
    t0 = time.time()
    results = []
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs)
    try:
        futures = {(pool.submit(run_hostile, a.build, image_sha, t, a.keep, a.road)
                    if f == "hostile" else
                    pool.submit(run_case, a.build, image_sha, f, t, a.keep, a.operator_ms / 1000,
                                a.road)): (f, t) for f, t in cases}
        for fut in concurrent.futures.as_completed(futures):
            r = fut.result()
            results.append(r)
            flag = "VIOLATION " + "; ".join(r["violations"]) if r["violations"] else ""
            err = ("error: " + "; ".join(r["errors"])) if r["errors"] else ""
            print("  %-8s %-9s %-20s %6.1fs %s %s" % (r["fault"], r["target"], outcome(r),
                                                      r["seconds"], flag, err), flush=True)
    except KeyboardInterrupt:
        # Let the running ones end and clean up their worlds; start no more.
        print("interrupted: finishing the runs under way", flush=True)
        pool.shutdown(wait=True, cancel_futures=True)
        return 130
    pool.shutdown()
    wall = time.time() - t0
    order = {f: i for i, f in enumerate(FAULTS)}
    results.sort(key=lambda r: (r["request"], order.get(r["fault"], len(order)), r["target"]))
    report(results, not_applicable, wall, a)
    bad = [r for r in results if r["violations"] or r["errors"]]
    return 1 if bad else 0


def report(results, not_applicable, wall, a):
    by = collections.OrderedDict()
    for r in results:
        by.setdefault((group(r["target"]), r["fault"]), collections.Counter())[outcome(r)] += 1
    print("\n%-9s %-8s %5s  outcomes" % ("request", "fault", "runs"))
    for (g, f), c in by.items():
        print("%-9s %-8s %5d  %s" % (g, f, sum(c.values()),
                                     ", ".join("%s %d" % kv for kv in sorted(c.items()))))
    for f, t in not_applicable:
        print("%-9s %-8s %5s  not applicable (no reply)" % (t, f, "-"))
    totals = collections.Counter(outcome(r) for r in results)
    violations = sum(len(r["violations"]) for r in results)
    errors = sum(len(r["errors"]) for r in results)
    seconds = sorted(r["seconds"] for r in results)
    second = [r for r in results if "second" in r]
    print("\nruns %d, faults injected %d, second loads %d, wall %.0fs with %d workers" %
          (len(results), sum(1 for r in results if r.get("injected_on")), len(second), wall,
           a.jobs))
    print("outcomes: " + ", ".join("%s %d" % kv for kv in sorted(totals.items())))
    if seconds:
        print("run seconds: min %.1f, median %.1f, max %.1f" %
              (seconds[0], seconds[len(seconds) // 2], seconds[-1]))
    print("invariant violations: %d; campaign errors: %d" % (violations, errors))
    for r in results:
        for v in r["violations"]:
            print("  VIOLATION %s:%s %s" % (r["fault"], r["target"], v))
        for e in r["errors"]:
            print("  ERROR %s:%s %s" % (r["fault"], r["target"], e))
    if a.json:
        figures = {
            "road": a.road,
            "runs": len(results), "not_applicable": [list(x) for x in not_applicable],
            "wall_seconds": round(wall, 1), "workers": a.jobs, "full": a.full,
            "operator_ms": a.operator_ms,
            "outcomes": dict(totals), "invariant_violations": violations,
            "campaign_errors": errors, "second_loads": len(second),
            "run_seconds": {"min": seconds[0], "median": seconds[len(seconds) // 2],
                            "max": seconds[-1]} if seconds else {},
            "table": [{"request": g, "fault": f, "outcomes": dict(c)} for (g, f), c in by.items()],
            "results": results,
        }
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump(figures, f, ensure_ascii=False, indent=1)
        print("figures written to " + a.json)


if __name__ == "__main__":
    # Started in the background, a shell hands us SIGINT ignored; Ctrl-C should still stop.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
