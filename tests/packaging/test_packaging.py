#!/usr/bin/env python3
"""The Debian package and the installed program.

usage: test_packaging.py --build DIR --deb-dir DIR --version X.Y.Z --source DIR
                         [--loader PATH] [--devsim PATH] [--cpack PATH] [--cmake PATH]
                         unittest-name...

Nothing here touches the system: the package is unpacked into a scratch root, the maintainer
scripts run with a PATH of stand-in tools, and the loader runs headless on a private runtime
folder (so its own virtual USB bus), a private session bus or none, and a private X server
where a test has to click.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (the private bus and X server of the end-to-end tests)

ARGS = None

# Generous: only catches a hang. The closing steps wait up to two replies of 1 s each.
START_BOUND_S = 20
CLOSE_BOUND_S = 15

EXPECTED_FILES = [
    "usr/bin/qel-loader",
    "usr/bin/qel-devsim",
    "usr/bin/qel-hostsim",
    "usr/share/applications/qel-loader.desktop",
    "usr/share/icons/hicolor/16x16/apps/qel-loader.png",
    "usr/share/icons/hicolor/32x32/apps/qel-loader.png",
    "usr/share/icons/hicolor/48x48/apps/qel-loader.png",
    "usr/lib/udev/rules.d/60-qel-usb.rules",
]


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120, **kw)


def the_deb():
    debs = glob.glob(os.path.join(ARGS.deb_dir, "qel-loader_*.deb"))
    if len(debs) != 1:
        raise AssertionError("expected one package in %s, found %r" % (ARGS.deb_dir, debs))
    return debs[0]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(path + " is not a PNG")
    return struct.unpack(">II", head[16:24])


def control_fields(deb):
    out = run(["dpkg-deb", "-f", deb])
    if out.returncode != 0:
        raise AssertionError(out.stdout)
    fields, key = {}, None
    for line in out.stdout.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def package_names(relation_field):
    """'a (>= 1), b | c' -> ['a', 'b', 'c']"""
    names = []
    for part in relation_field.replace("|", ",").split(","):
        part = part.strip()
        if part:
            names.append(part.split()[0].split(":")[0])
    return names


class Loader:
    """The loader, headless: offscreen platform (or a private X server when a test has to click),
    private runtime folder (its own, empty virtual USB bus), its window trace."""

    def __init__(self, binary, private_bus, devsim_args=None, with_x=False):
        self.dir = tempfile.mkdtemp(prefix="qel-pkg-run-")
        self.procs = []
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.trace_path = os.path.join(self.dir, "ui.trace")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DISPLAY", "WAYLAND"))}
        env.update(QT_QPA_PLATFORMTHEME="", XDG_RUNTIME_DIR=runtime, QEL_UI_TRACE=self.trace_path)
        env["QEL_VIRTUAL_USB"] = "1"  # the socket bus is opt-in
        if with_x:
            x, env["DISPLAY"] = harness.start_xvfb(START_BOUND_S)
            self.procs.append(x)
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        self.env = env
        if private_bus:
            bus, env["DBUS_SESSION_BUS_ADDRESS"] = harness.start_session_bus()
            self.procs.append(bus)
        else:
            # No session bus at all: the loader must still start and take its own road.
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-bus")
        if devsim_args is not None:
            self._plug_device(devsim_args)
        self.out_path = os.path.join(self.dir, "loader.out")
        self._out = open(self.out_path, "wb")
        self.p = subprocess.Popen([binary], env=env, stdout=self._out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)

    def _spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def _plug_device(self, args):
        out_path = os.path.join(self.dir, "devsim.out")
        with open(out_path, "wb") as out:
            self._spawn([ARGS.devsim] + args, env=self.env, stdout=out)
        deadline = time.time() + START_BOUND_S
        while time.time() < deadline:
            with open(out_path, "rb") as f:
                if f.read().startswith(b"READY"):
                    return
            time.sleep(0.02)
        raise AssertionError("qel-devsim did not get ready")

    def click(self, x, y):
        """Clicks at x,y of the loader window's client area, as an operator would."""
        out = run(["xdotool", "search", "--sync", "--name", "^QEL USB Interface loader V2.0$"],
                  env=self.env)
        wid = out.stdout.split()[0] if out.returncode == 0 and out.stdout.split() else None
        if not wid:
            raise AssertionError("no loader window: " + out.stdout)
        out = run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"],
                  env=self.env)
        if out.returncode != 0:
            raise AssertionError("xdotool: " + out.stdout)

    def output(self):
        with open(self.out_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def trace(self):
        try:
            with open(self.trace_path, "r", encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_for(self, pred, bound, what):
        deadline = time.time() + bound
        while time.time() < deadline:
            if any(pred(e) for e in self.trace()):
                return
            if self.p.poll() is not None:
                raise AssertionError("the loader ended (%s) while waiting for %s:\n%s" %
                                     (self.p.returncode, what, self.output()))
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def close(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()
        self._out.close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def shown(e):
    return e.get("form") == "shown"


def status_set(e):
    return e.get("ctl") == "Label8" and e.get("text", "").strip() != ""


def check_start_and_signal(tc, binary, sig, when, private_bus):
    """Starts the loader, waits for its window (and, with when="status", for the status text
    of the own road without a device), sends sig and expects a clean end through the window's
    closing."""
    loader = Loader(binary, private_bus)
    try:
        loader.wait_for(shown, START_BOUND_S, "the window to show")
        if when == "status":
            loader.wait_for(status_set, START_BOUND_S, "the status line")
        os.kill(loader.p.pid, sig)
        try:
            rc = loader.p.wait(CLOSE_BOUND_S)
        except subprocess.TimeoutExpired:
            tc.fail("the loader did not end after %s:\n%s" % (sig.name, loader.output()))
        tc.assertEqual(rc, 0, "exit status after %s:\n%s" % (sig.name, loader.output()))
        tc.assertTrue(any(e.get("form") == "destroyed" for e in loader.trace()),
                      "the window was not closed:\n" + loader.output())
    finally:
        loader.close()


class StartAndClose(unittest.TestCase):
    """The program as built starts headless, shows its window and ends cleanly on a signal."""

    def test_signals_close_the_window(self):
        cases = [
            (signal.SIGTERM, "shown", True),
            (signal.SIGTERM, "status", False),
            (signal.SIGINT, "shown", False),
            (signal.SIGINT, "status", True),
        ]
        for sig, when, private_bus in cases:
            with self.subTest(signal=sig.name, when=when, private_bus=private_bus):
                check_start_and_signal(self, ARGS.loader, sig, when, private_bus)


    def test_signal_while_a_box_shows(self):
        # The device drops the reply to its 5th request (a block write): "Time out" waits for
        # OK. A signal then takes the box as OK would; the load runs on and the window closes.
        loader = Loader(ARGS.loader, False, devsim_args=["--drop-reply", "5"], with_x=True)
        try:
            loader.wait_for(lambda e: e.get("ctl") == "Button1" and e.get("visible") is True,
                            START_BOUND_S, "the load button")
            loader.click(109, 188)  # the middle of Button1
            loader.wait_for(lambda e: e.get("box") == "Time out", START_BOUND_S, "the box")
            os.kill(loader.p.pid, signal.SIGTERM)
            try:
                rc = loader.p.wait(CLOSE_BOUND_S)
            except subprocess.TimeoutExpired:
                self.fail("the loader did not end after SIGTERM:\n" + loader.output())
            self.assertEqual(rc, 0, loader.output())
            trace = loader.trace()
            self.assertTrue(any(e.get("box_closed") == "Time out" for e in trace))
            self.assertTrue(any(e.get("form") == "destroyed" for e in trace))
        finally:
            loader.close()


class Package(unittest.TestCase):
    def test_builds(self):
        shutil.rmtree(ARGS.deb_dir, ignore_errors=True)
        os.makedirs(ARGS.deb_dir)
        out = run([ARGS.cpack, "-G", "DEB", "--config",
                   os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", ARGS.deb_dir])
        self.assertEqual(out.returncode, 0, out.stdout)
        deb = the_deb()
        self.assertEqual(os.path.basename(deb).split("_")[1], ARGS.version + "-1")

    def test_control_fields(self):
        deb = the_deb()
        f = control_fields(deb)
        self.assertEqual(f.get("Package"), "qel-loader")
        self.assertEqual(f.get("Version"), ARGS.version + "-1")
        self.assertRegex(f.get("Maintainer", ""), r"^\S.* <[^@\s]+@[^>\s]+>$")
        self.assertTrue(f.get("Section"))
        self.assertTrue(f.get("Description", "").strip())
        # dpkg-shlibdeps found the libraries the programs link, and only Debian runtime
        # packages: each one is installed here (the build used them), none is a -dev package.
        depends = package_names(f.get("Depends", ""))
        for lib in ("libc6", "libqt6widgets6", "libqt6dbus6", "libusb-1.0-0"):
            self.assertIn(lib, depends)
        for name in depends:
            self.assertFalse(name.endswith("-dev"), name)
            q = run(["dpkg-query", "-W", "-f=${Status}", name])
            self.assertIn("install ok installed", q.stdout, name)

    def test_contents(self):
        out = run(["dpkg-deb", "-c", the_deb()])
        self.assertEqual(out.returncode, 0, out.stdout)
        entries = {}
        for line in out.stdout.splitlines():
            cols = line.split(None, 5)
            entries[os.path.normpath(cols[5])] = cols[0]
        for path in EXPECTED_FILES:
            with self.subTest(path=path):
                self.assertIn(path, entries)
                want = "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"
                self.assertEqual(entries[path], want)
        # Nothing bundled: no libraries or headers, and everything below /usr.
        for path in entries:
            with self.subTest(path=path):
                self.assertTrue(path in (".", "usr") or path.startswith("usr/"), path)
                self.assertNotRegex(path, r"(\.so(\.|$)|\.a$|\.h$|^usr/include)")

    def test_maintainer_scripts(self):
        deb = the_deb()
        control = tempfile.mkdtemp(prefix="qel-pkg-control-")
        try:
            out = run(["dpkg-deb", "-e", deb, control])
            self.assertEqual(out.returncode, 0, out.stdout)
            for name in ("postinst", "postrm"):
                self.assertTrue(os.access(os.path.join(control, name), os.X_OK), name)
            self.check_scripts_never_fail(control)
        finally:
            shutil.rmtree(control, ignore_errors=True)

    def check_scripts_never_fail(self, control):
        # Stand-ins for the refresh tools, on an otherwise empty PATH: the scripts must end
        # well when each tool is missing (a container) and when each one fails.
        calls = [
            ("postinst", "configure"),
            ("postrm", "remove"),
            ("postrm", "purge"),
        ]
        tools = ["udevadm", "gtk-update-icon-cache", "update-desktop-database"]
        for tools_state in ("missing", "failing"):
            for script, arg in calls:
                with self.subTest(script=script, arg=arg, tools=tools_state):
                    fakebin = tempfile.mkdtemp(prefix="qel-pkg-bin-")
                    log = os.path.join(fakebin, "calls.log")
                    try:
                        if tools_state == "failing":
                            for tool in tools:
                                path = os.path.join(fakebin, tool)
                                with open(path, "w") as f:
                                    f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' %
                                            (tool, log))
                                os.chmod(path, 0o755)
                        out = run(["/bin/sh", os.path.join(control, script), arg],
                                  env={"PATH": fakebin})
                        self.assertEqual(out.returncode, 0, out.stdout)
                        if tools_state == "failing":
                            with open(log) as f:
                                logged = f.read()
                            self.assertIn("update-desktop-database -q /usr/share/applications",
                                          logged)
                            # udev rules are reloaded only where a udev daemon runs.
                            udevd = os.path.exists("/run/udev/control")
                            self.assertEqual("udevadm control --reload-rules" in logged, udevd,
                                             logged)
                    finally:
                        shutil.rmtree(fakebin, ignore_errors=True)

    def test_installs_into_a_scratch_root_and_starts(self):
        root = tempfile.mkdtemp(prefix="qel-pkg-root-")
        try:
            out = run(["dpkg-deb", "-x", the_deb(), root])
            self.assertEqual(out.returncode, 0, out.stdout)
            desktop = os.path.join(root, "usr/share/applications/qel-loader.desktop")
            out = run(["desktop-file-validate", desktop])
            self.assertEqual(out.returncode, 0, out.stdout)
            self.assertEqual(out.stdout.strip(), "", "validator hints:\n" + out.stdout)
            with open(desktop, encoding="utf-8") as f:
                entry = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
            self.assertEqual(entry["Name"], "QEL USB Interface loader")
            self.assertIn("Name[ru]", entry)
            self.assertIn("Comment[ru]", entry)
            # What the entry names is there.
            self.assertTrue(os.access(os.path.join(root, "usr/bin", entry["Exec"]), os.X_OK))
            for n in (16, 32, 48):
                icon = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" %
                                    (n, n, entry["Icon"]))
                self.assertEqual(png_size(icon), (n, n), icon)
            with open(os.path.join(root, "usr/lib/udev/rules.d/60-qel-usb.rules")) as f, \
                    open(os.path.join(ARGS.source, "packaging/60-qel-usb.rules")) as g:
                self.assertEqual(f.read(), g.read())
            for sim in ("qel-devsim", "qel-hostsim"):
                out = run([os.path.join(root, "usr/bin", sim), "--help"])
                self.assertEqual(out.returncode, 0, sim + ":\n" + out.stdout)
            check_start_and_signal(
                self, os.path.join(root, "usr/bin/qel-loader"), signal.SIGTERM, "status", True)
        finally:
            shutil.rmtree(root, ignore_errors=True)


class UdevRule(unittest.TestCase):
    """The udev rule gives the seat's user the chip and keeps the modem manager off it."""

    CHIP = {("ATTRS{idVendor}", "=="): "0403", ("ATTRS{product}", "=="): "QEL USB Interface"}

    def rules(self):
        """Each rule line as a dict {(key, operator): value}."""
        out = []
        with open(os.path.join(ARGS.source, "packaging/60-qel-usb.rules")) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                pairs = re.findall(r'\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|:=|=)\s*"([^"]*)"\s*,?',
                                   line)
                self.assertEqual(", ".join('%s%s"%s"' % p for p in pairs), line, "unparsed text")
                out.append({(k, op): v for k, op, v in pairs})
        return out

    def for_chip(self, subsystem):
        lines = [r for r in self.rules()
                 if r.get(("SUBSYSTEM", "==")) == subsystem
                 and all(r.get(k) == v for k, v in self.CHIP.items())]
        self.assertEqual(len(lines), 1, "one %s line for the chip" % subsystem)
        return lines[0]

    def test_the_seat_user_may_open_the_chip(self):
        usb = self.for_chip("usb")
        self.assertEqual(usb.get(("ENV{DEVTYPE}", "==")), "usb_device")
        self.assertEqual(usb.get(("TAG", "+=")), "uaccess")

    def test_the_modem_manager_leaves_the_chip_and_its_port_alone(self):
        for subsystem in ("usb", "tty"):
            self.assertEqual(self.for_chip(subsystem).get(("ENV{ID_MM_DEVICE_IGNORE}", "=")), "1",
                             subsystem)


class Install(unittest.TestCase):
    """`cmake --install` into a staging folder follows the prefix given at install time."""

    def test_staged_install(self):
        for prefix, rules in (("/usr", "usr/lib/udev/rules.d"),
                              ("/opt/qel", "opt/qel/lib/udev/rules.d")):
            with self.subTest(prefix=prefix):
                stage = tempfile.mkdtemp(prefix="qel-pkg-stage-")
                try:
                    env = dict(os.environ, DESTDIR=stage)
                    out = run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix],
                              env=env)
                    self.assertEqual(out.returncode, 0, out.stdout)
                    top = prefix.strip("/")
                    for path in EXPECTED_FILES:
                        if path.startswith("usr/lib/udev/"):
                            path = os.path.join(rules, os.path.basename(path))
                        else:
                            path = os.path.join(top, path[len("usr/"):])
                        self.assertTrue(os.path.isfile(os.path.join(stage, path)), path)
                finally:
                    shutil.rmtree(stage, ignore_errors=True)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--deb-dir", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--loader")
    ap.add_argument("--devsim")
    ap.add_argument("--cpack", default="cpack")
    ap.add_argument("--cmake", default="cmake")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
