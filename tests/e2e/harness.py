"""Real processes for end-to-end tests: a private session bus, a private virtual X server, a
private virtual USB bus, the device and host simulators and the loader itself.

The loader is watched through its UI trace (QEL_UI_TRACE: one JSON line per visible change)
and driven through the X server, as an operator would: clicks and the Enter key.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

CAPTION = "QEL USB Interface loader V2.0"
BOX_TITLE = "QEL USB Interface loader"
# Client-area centres of the two buttons.
BUTTONS = {"Button1": (56 + 53, 160 + 28), "Button2": (184 + 52, 160 + 28)}


class Failure(Exception):
    pass


class Proc:
    def __init__(self, name, argv, env, stdout_path):
        self.name = name
        self.stdout_path = stdout_path
        self._out = open(stdout_path, "wb")
        self.p = subprocess.Popen(argv, env=env, stdout=self._out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)

    def output(self):
        with open(self.stdout_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.alive():
            try:
                os.killpg(self.p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self._out.close()
        return self.p.returncode


# The chip road runs the loader (and a holding host) under umockdev's preload library, against
# qel-chipsim's emulated FT232R, through the real libusb; the socket road uses qel-devsim.
ROADS = ("socket", "chip")
UMOCKDEV_PRELOAD = "libumockdev-preload.so.0"


class Env:
    """One private world per test."""

    def __init__(self, build, keep=False, road="socket", display=True):
        if road not in ROADS:
            raise Failure("unknown road " + road)
        self.build = build
        self.road = road
        self.chip_env = {}
        self.dir = tempfile.mkdtemp(prefix="qel-e2e-")
        self.keep = keep
        self.procs = []
        self.env = dict(os.environ)
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["QEL_VIRTUAL_USB"] = "1"  # the socket bus is opt-in
        if road == "chip":
            self.env.pop("QEL_VIRTUAL_USB", None)  # only the emulated chip can be found
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env["QT_QPA_PLATFORMTHEME"] = ""
        self._x = None
        self._start_bus()
        if display:
            self._start_x()
        else:
            self.env.pop("DISPLAY", None)  # the command-line loader needs none
        self.trace_path = os.path.join(self.dir, "ui.trace")
        self.loader = None

    # ---- infrastructure ----
    def _start_bus(self):
        self._bus, self.env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus()

    def _start_x(self):
        self._x, self.env["DISPLAY"] = start_xvfb()

    def close(self):
        for p in reversed(self.procs):
            p.stop()
        for p in (self._x, self._bus):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _bin(self, *parts):
        path = os.path.join(self.build, *parts)
        if not os.access(path, os.X_OK):
            raise Failure("missing program " + path)
        return path

    def _start(self, name, argv, ready=None, timeout=10):
        p = Proc(name, argv, self.env, os.path.join(self.dir, name + ".out"))
        self.procs.append(p)
        if ready:
            self._wait_ready(p, ready, timeout)
        return p

    def _wait_ready(self, p, ready, timeout):
        deadline = time.time() + timeout
        while ready not in p.output():
            if not p.alive() or time.time() > deadline:
                raise Failure(p.name + " did not get ready:\n" + p.output())
            time.sleep(0.02)

    # ---- the simulators ----
    def device(self, *args):
        self.device_log = os.path.join(self.dir, "device.log")
        if self.road == "chip":
            return self._chip(*args)
        self.devsim = self._start("devsim", [self._bin("sim", "devsim", "qel-devsim"),
                                             "--log", self.device_log, *args], ready="READY")
        return self.devsim

    def _chip(self, *args):
        """qel-chipsim serving its testbed; programs started after it see the chip."""
        self.chip_log = os.path.join(self.dir, "chip.log")
        self.devsim = self._start("chipsim", [self._bin("sim", "chipsim", "qel-chipsim"),
                                              "--log", self.device_log, "--control-log",
                                              self.chip_log, *args], ready="READY")
        ready = [ln for ln in self.devsim.output().splitlines() if ln.startswith("READY ")][0]
        preload = self.env.get("LD_PRELOAD", "")
        asan = self.env.get("ASAN_OPTIONS", "")
        self.chip_env = {
            "UMOCKDEV_DIR": ready.split()[1],
            "LD_PRELOAD": UMOCKDEV_PRELOAD + (":" + preload if preload else ""),
            # AddressSanitizer wants to come first among preloaded libraries; it cannot here.
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
        }
        return self.devsim

    def _with_chip(self, env):
        env = dict(env)
        env.update(self.chip_env)
        return env

    def host(self, *args):
        self.host_log = os.path.join(self.dir, "host.log")
        argv = [self._bin("sim", "hostsim", "qel-hostsim"), "--log", self.host_log, *args]
        p = Proc("hostsim", argv, self._with_chip(self.env), os.path.join(self.dir, "hostsim.out"))
        self.procs.append(p)
        self._wait_ready(p, "READY", 10)
        self.hostsim = p
        return self.hostsim

    def stop_device(self):
        """Unplugs the device; returns its summary line (a dict). On the chip road the chip's
        own figures go to self.chip_stats."""
        self.devsim.stop(signal.SIGTERM)
        for line in self.devsim.output().splitlines():
            if line.startswith('{"chip"'):
                self.chip_stats = json.loads(line)
        for line in reversed(self.devsim.output().splitlines()):
            if '"summary"' in line:
                return json.loads(line)
        raise Failure("no device summary:\n" + self.devsim.output())

    def device_requests(self):
        return [r for r in read_jsonl(self.device_log) if not r.get("summary")]

    def wait_device_requests(self, pred, timeout=10):
        """True once pred(requests) holds for the device's log. The device logs a request when
        its own thread reads it, so one that gets no reply (the reset) may still be on its way
        when the loader has ended; a device stopped before that never logs it."""
        return wait_until(lambda: pred(self.device_requests()), timeout)

    def chip_controls(self):
        """The chip's control log: control requests (with bRequest) and usbfs events."""
        return read_jsonl(self.chip_log) if getattr(self, "chip_log", None) else []

    def host_messages(self):
        return read_jsonl(self.host_log)

    # ---- the loader ----
    def start_loader(self):
        env = self._with_chip(self.env)
        env["QEL_UI_TRACE"] = self.trace_path
        self.env_loader = env
        p = Proc("loader", [self._bin("app", "qel-loader")], env,
                 os.path.join(self.dir, "loader.out"))
        self.procs.append(p)
        self.loader = p
        self.wait_trace(lambda e: e.get("form") == "shown", 20, "the window to show")
        self.wid = self.window_id(CAPTION)
        return p

    def trace(self):
        return read_jsonl(self.trace_path)

    def wait_trace(self, pred, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.trace():
                if pred(e):
                    return e
            if self.loader and not self.loader.alive() and not any(pred(e) for e in self.trace()):
                raise Failure("the loader ended while waiting for " + what + ":\n" +
                              self.loader.output())
            time.sleep(0.05)
        raise Failure("timed out waiting for " + what)

    def label(self, name):
        text = None
        for e in self.trace():
            if e.get("ctl") == name and "text" in e:
                text = e["text"]
        return text

    def visible(self, name):
        v = None
        for e in self.trace():
            if e.get("ctl") == name and "visible" in e:
                v = e["visible"]
        return v

    def boxes(self):
        return [e for e in self.trace() if "box" in e]

    def window_id(self, name, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"],
                               env=self.env, capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                return ids[-1]
            time.sleep(0.05)
        raise Failure("no window named " + name)

    def click(self, button):
        x, y = BUTTONS[button]
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(x), str(y), "click", "1"],
                       env=self.env, check=True)

    def press_enter_on_box(self):
        wid = self.window_id(BOX_TITLE)
        subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "--clearmodifiers",
                        "Return"], env=self.env, check=True)

    def close_box_of_window(self):
        """The close box: a WM_DELETE_WINDOW request, as a window manager sends it."""
        send_delete_window(self.env["DISPLAY"], int(self.wid))

    def wait_loader_exit(self, timeout):
        try:
            return self.loader.p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the loader did not end within %ss" % timeout)


def start_session_bus():
    """A private D-Bus session daemon: (process, its address)."""
    p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    addr = p.stdout.readline().decode().strip()
    if not addr:
        p.kill()
        raise Failure("dbus-daemon gave no address")
    return p, addr


def start_xvfb(timeout=20):
    """A private virtual X server on a free display: (process, ":N")."""
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    os.close(w)
    num = b""
    deadline = time.time() + timeout
    while not num.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        num += chunk
    os.close(r)
    if not num.strip():
        p.kill()
        raise Failure("Xvfb did not start")
    return p, ":" + num.decode().strip()


def wait_until(cond, timeout, step=0.02):
    """True once cond() holds, False when timeout seconds passed first (a hang bound)."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def read_jsonl(path):
    out = []
    try:
        with open(path, "r", encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
    except FileNotFoundError:
        pass
    return out


def send_delete_window(display_name, window):
    """Sends WM_PROTOCOLS/WM_DELETE_WINDOW to a window, as the close box does."""
    import ctypes
    import ctypes.util

    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise Failure("cannot open display " + display_name)
    ev = ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = window
    ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


# ---- helpers for the fault campaign and the bad-host tests ----

def clear_device_faults(env, timeout=10):
    """SIGUSR1 to qel-devsim: its summary so far (a dict), then its faults are cleared and it
    is plugged in again if a fault left it unplugged."""
    seen = env.devsim.output().count('"summary"')
    os.kill(env.devsim.p.pid, signal.SIGUSR1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = env.devsim.output()
        lines = out.splitlines()
        summaries = [ln for ln in lines if '"summary"' in ln]
        if len(summaries) > seen and "CLEARED" in out.split(summaries[-1], 1)[1]:
            if "NOT CLEARED" in out.split(summaries[-1], 1)[1]:
                raise Failure("the device could not be plugged in again:\n" + out)
            return json.loads(summaries[-1])
        time.sleep(0.02)
    raise Failure("the device did not clear its faults:\n" + env.devsim.output())


def start_another_loader(env, name):
    """A fresh loader in the same world (same bus, X server and device), with its own trace."""
    env.trace_path = os.path.join(env.dir, name + ".trace")
    return env.start_loader()


def answer_boxes_until(env, until, timeout, reaction_s=0.0):
    """Answers every message box with Enter, as an operator would (reaction_s after it shows),
    until until() holds. Returns the number answered; raises Failure at the bound."""
    answered = 0
    deadline = time.time() + timeout
    while time.time() < deadline:
        if until():
            return answered
        trace = env.trace()
        opened = sum(1 for b in trace if "box" in b)
        closed = sum(1 for b in trace if "box_closed" in b)
        if opened > closed and env.loader.alive():
            time.sleep(reaction_s)
            try:
                env.press_enter_on_box()
            except (Failure, subprocess.CalledProcessError):
                continue  # the box went by itself meanwhile; look again
            answered += 1
            t = time.time()
            while sum(1 for b in env.trace() if "box_closed" in b) == closed:
                if time.time() - t > 10 or not env.loader.alive():
                    break
                time.sleep(0.03)
        time.sleep(0.03)
    raise Failure("timed out answering boxes")
