"""Real processes for the Windows end-to-end tests under Wine: the Linux qel-devsim on a TCP
port of 127.0.0.1, qel-hostsim.exe on window messages, and qel-loader.exe with the stand-in
FTD2XX.DLL beside it (or without it), each test in a folder of its own.

The loader is watched through its UI trace (QEL_UI_TRACE, one JSON line per visible change)
and driven through qel-press.exe, which clicks its buttons and closes it as an operator would.
"""

import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The Linux harness's process, X server and log helpers.
_spec = importlib.util.spec_from_file_location(
    "linux_harness", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e",
                                  "harness.py"))
_linux = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_linux)
Failure, Proc, read_jsonl, start_xvfb, wait_until = (_linux.Failure, _linux.Proc,
                                                     _linux.read_jsonl, _linux.start_xvfb,
                                                     _linux.wait_until)


def write_64bit_dll(path):
    """The first bytes of a 64-bit library (its PE header's machine is x86-64) as the file
    path: enough for a 32-bit program's load of it to fail as for the real thing."""
    head = bytearray(0x98)
    head[0:2] = b"MZ"
    head[0x3C:0x40] = (0x80).to_bytes(4, "little")
    head[0x80:0x86] = b"PE\0\0" + (0x8664).to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(bytes(head))


def win_path(path):
    """The Windows name Wine gives a Linux path (Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinEnv:
    """One private folder, device and host per test, in a shared Wine prefix."""

    def __init__(self, paths, keep=False, with_dll=True):
        self.paths = paths
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix="qel-win32-e2e-")
        self.procs = []
        self.env = dict(os.environ)
        self.env["QEL_WINEPREFIX"] = paths.prefix
        self.env.pop("QEL_USB_TCP", None)
        self._x = None
        if not self.env.get("DISPLAY"):
            self._x, self.env["DISPLAY"] = start_xvfb()
        # The loader's folder: the exe, and the stand-in DLL unless the test leaves it out.
        self.loader_dir = os.path.join(self.dir, "loader")
        os.mkdir(self.loader_dir)
        shutil.copy(paths.loader, self.loader_dir)
        if with_dll:
            shutil.copy(paths.dll, self.loader_dir)
        self.host_dir = os.path.join(self.dir, "host")
        os.mkdir(self.host_dir)
        shutil.copy(paths.hostsim, self.host_dir)
        shutil.copy(paths.dll, self.host_dir)
        self.trace_path = os.path.join(self.dir, "ui.trace")
        self.device_log = os.path.join(self.dir, "device.log")
        self.host_log = os.path.join(self.dir, "host.log")
        self.link_trace_path = os.path.join(self.dir, "link.trace")
        self.loader = None
        self.device_proc = None

    def close(self):
        for p in reversed(self.procs):
            p.stop()
        if self._x is not None:
            self._x.terminate()
            self._x.wait()
        if self.keep:
            print(f"kept {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- programs ----
    def _wine(self, name, exe, *args):
        p = Proc(name, [self.paths.wine_run, exe, *args], self.env,
                 os.path.join(self.dir, name + ".out"))
        self.procs.append(p)
        return p

    def _wait_line(self, p, prefix, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in p.output().splitlines():
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
            if not p.alive():
                raise Failure(f"{p.name} ended: {p.output()}")
            time.sleep(0.05)
        raise Failure(f"{p.name} did not say {prefix!r}: {p.output()}")

    def device(self, *args, port=0):
        """qel-devsim on a TCP port (0: a free one); the loader's stand-in DLL is told it."""
        if not os.access(self.paths.devsim, os.X_OK):
            raise Failure(f"no Linux qel-devsim at {self.paths.devsim}: build the Linux tree "
                          "first (QEL_LINUX_DEVSIM names another)")
        p = Proc("devsim", [self.paths.devsim, "--tcp-port", str(port), "--log", self.device_log,
                            *args], self.env, os.path.join(self.dir, "devsim.out"))
        self.procs.append(p)
        where = self._wait_line(p, "READY ", 30)
        self.env["QEL_USB_TCP"] = where.rsplit(":", 1)[1]
        self.device_proc = p
        return p

    def host(self, *args):
        p = self._wine("hostsim", os.path.join(self.host_dir, "qel-hostsim.exe"),
                       "--log", win_path(self.host_log), *args)
        self._wait_line(p, "READY ", 60)
        return p

    def start_loader(self):
        env = dict(self.env)
        env["QEL_UI_TRACE"] = win_path(self.trace_path)
        env["QEL_LINK_TRACE"] = win_path(self.link_trace_path)
        p = Proc("loader", [self.paths.wine_run,
                            os.path.join(self.loader_dir, "qel-loader.exe")], env,
                 os.path.join(self.dir, "loader.out"))
        self.procs.append(p)
        self.loader = p
        return p

    def stranger(self, *args):
        """qel-stranger.exe in the background: another program acting on the loader's window.
        Its output holds "DONE" once it acted (see wait_acted)."""
        return self._wine("stranger", self.paths.stranger, *args)

    def wait_acted(self, p, timeout=150):
        """Until the stranger has acted; its DONE line."""
        return self._wait_line(p, "DONE", timeout)

    def press(self, *args, timeout=60):
        """Runs qel-press.exe until it has done it (the control may not be there yet). The
        bound catches a hang only: each run is a Wine start, seconds on a loaded machine."""
        end = time.monotonic() + timeout
        while True:
            rc = subprocess.run([self.paths.wine_run, self.paths.press, *args], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            if rc == 0:
                return
            if time.monotonic() > end:
                raise Failure(f"qel-press {' '.join(args)}: nothing to press")
            time.sleep(0.2)

    # ---- the Linux harness's verbs, so the Linux table runs here too ----
    BUTTON_TEXTS = {"Button1": "Загрузка", "Button2": "Отмена"}

    def click(self, button):
        self.press("click", self.BUTTON_TEXTS[button])

    def press_enter_on_box(self):
        self.press("ok")

    def close_box_of_window(self):
        self.press("close")

    def close_when_shown(self):
        """Starts qel-press.exe close-first, which closes the window the moment it appears;
        call it before start_loader. Returns its process."""
        p = Proc("press-close", [self.paths.wine_run, self.paths.press, "close-first"], self.env,
                 os.path.join(self.dir, "press-close.out"))
        self.procs.append(p)
        return p

    def _link_lines(self, event):
        """The details of the link trace's lines of one event ("open", "close", ...)."""
        try:
            with open(self.link_trace_path, encoding="utf-8", errors="replace") as f:
                parts = [line.rstrip("\n").split(" ", 2) for line in f]
        except FileNotFoundError:
            return []
        return [p[2] if len(p) > 2 else "" for p in parts if len(p) > 1 and p[1] == event]

    def link_opens(self):
        return self._link_lines("open")

    def link_closes(self):
        """What the link thread gave as the reason for each close."""
        return self._link_lines("close")

    def wait_loader_exit(self, timeout):
        try:
            return self.loader.p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the loader did not end within {timeout} s; {self.state()}")

    def wait_loader_ok(self, timeout):
        """Until the loader ends with status 0; otherwise a failure that says what it did
        (a crash shows Wine's backtrace in its output)."""
        rc = self.wait_loader_exit(timeout)
        if rc != 0:
            raise Failure(f"the loader ended with status {rc}; {self.state()}")

    def stop_device(self):
        """Ends the device and returns its summary line."""
        self.device_proc.stop(signal.SIGTERM)
        for line in reversed(self.device_proc.output().splitlines()):
            if line.startswith("{") and '"summary"' in line:
                return json.loads(line)
        raise Failure("no device summary: " + self.device_proc.output())

    # ---- what happened ----
    def state(self):
        """What a failure report needs: the trace's tail, the device's requests, the output."""
        names = [r["name"] for r in self.device_requests()]
        out = self.loader.output() if self.loader is not None else ""
        return (f"trace tail {self.trace()[-8:]}; device requests {names}; "
                f"loader output {out[-2000:]!r}")

    def trace(self):
        return read_jsonl(self.trace_path)

    def wait_trace(self, pred, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.trace():
                if pred(line):
                    return line
            if self.loader is not None and not self.loader.alive():
                break
            time.sleep(0.05)
        raise Failure(f"no {what} in the trace: {self.trace()[-10:]}")

    def label(self, name):
        texts = [x["text"] for x in self.trace() if x.get("ctl") == name and "text" in x]
        return texts[-1] if texts else None

    def visible(self, name):
        seen = [x["visible"] for x in self.trace() if x.get("ctl") == name and "visible" in x]
        return seen[-1] if seen else None

    def boxes(self):
        return [x for x in self.trace() if "box" in x]

    def device_requests(self):
        return [r for r in read_jsonl(self.device_log) if "name" in r]

    def wait_device_requests(self, pred, timeout=20):
        """As the Linux harness's: the device logs a request on its own thread."""
        return wait_until(lambda: pred(self.device_requests()), timeout, 0.05)

    def host_messages(self):
        return read_jsonl(self.host_log)
