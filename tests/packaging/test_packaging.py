#!/usr/bin/env python3
"""The Debian package and the installed program.

usage: test_packaging.py --build DIR --deb-dir DIR --version X.Y.Z --source DIR
                         [--loader PATH] [--devsim PATH] [--cmake PATH] unittest-name...

Nothing here touches the system: the packages are built from a copy of the source inside the
build tree, installed and purged by dpkg on a scratch root with its own database or unpacked
into one, and the loader runs headless on a private runtime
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
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (the private bus and X server of the end-to-end tests)

ARGS = None

# Generous: only catches a hang. The closing steps wait up to two replies of 1 s each.
START_BOUND_S = 20
CLOSE_BOUND_S = 15

ICON_SIZES = (16, 32, 48, 64, 128, 256)
LOADER_FILES = [
    "usr/bin/qel-loader",
    "usr/share/applications/qel-loader.desktop",
    "usr/share/metainfo/qel-loader.metainfo.xml",
    "usr/share/icons/hicolor/scalable/apps/qel-loader.svg",
    "usr/share/man/man1/qel-loader.1.gz",
    "usr/bin/qel-flash",
    "usr/share/man/man1/qel-flash.1.gz",
    "lib/udev/rules.d/60-qel-usb.rules",
] + ["usr/share/icons/hicolor/%dx%d/apps/qel-loader.png" % (n, n) for n in ICON_SIZES]
SIM_FILES = ["usr/bin/" + p for p in ("qel-devsim", "qel-chipsim", "qel-hostsim")] + [
    "usr/share/man/man1/%s.1.gz" % p for p in ("qel-devsim", "qel-chipsim", "qel-hostsim")]
# `cmake --install`: the same files, the rule below the prefix and the pages not compressed.
INSTALLED_FILES = [p.replace(".1.gz", ".1") for p in LOADER_FILES + SIM_FILES
                   if not p.startswith("lib/")] + ["usr/lib/udev/rules.d/60-qel-usb.rules"]


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120, **kw)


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


PACKAGES = ("qel-loader", "qel-loader-sim")


def debs():
    """{package name: its .deb} as tools/build-debs.sh left them."""
    out = {}
    for name in PACKAGES:
        found = glob.glob(os.path.join(ARGS.deb_dir, "%s_*.deb" % name))
        if len(found) != 1:
            raise AssertionError("expected one %s package in %s, found %r" %
                                 (name, ARGS.deb_dir, found))
        out[name] = found[0]
    return out


def deb_entries(deb):
    """{path: mode text} of the package's files and folders."""
    out = run(["dpkg-deb", "-c", deb])
    if out.returncode != 0:
        raise AssertionError(out.stdout)
    entries = {}
    for line in out.stdout.splitlines():
        cols = line.split(None, 5)
        entries[os.path.normpath(cols[5])] = cols[0]
    return entries


class Package(unittest.TestCase):
    """The Debian packages as debhelper builds them (tools/build-debs.sh, as ./run package)."""

    def test_builds(self):
        shutil.rmtree(ARGS.deb_dir, ignore_errors=True)
        out = subprocess.run([os.path.join(ARGS.source, "tools/build-debs.sh"), ARGS.deb_dir,
                              "4"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=1200)
        self.assertEqual(out.returncode, 0, out.stdout[-6000:])
        for name, deb in debs().items():
            self.assertEqual(os.path.basename(deb).split("_")[1], ARGS.version, name)

    def test_control_fields(self):
        for name, deb in debs().items():
            with self.subTest(package=name):
                f = control_fields(deb)
                self.assertEqual(f.get("Package"), name)
                self.assertEqual(f.get("Version"), ARGS.version)
                self.assertRegex(f.get("Maintainer", ""), r"^\S.* <[^@\s]+@[^>\s]+>$")
                self.assertTrue(f.get("Section"))
                self.assertTrue(f.get("Description", "").strip())
                # dpkg-shlibdeps found the libraries the programs link, and only Debian
                # runtime packages: each one is installed here (the build used them), none is
                # a -dev package.
                depends = package_names(f.get("Depends", ""))
                want = {"qel-loader": ("libc6", "libqt6widgets6", "libqt6dbus6", "libusb-1.0-0"),
                        "qel-loader-sim": ("libc6", "libqt6dbus6", "libumockdev0", "umockdev")}
                for lib in want[name]:
                    self.assertIn(lib, depends)
                for dep in depends:
                    self.assertFalse(dep.endswith("-dev"), dep)
                    q = run(["dpkg-query", "-W", "-f=${Status}", dep])
                    self.assertIn("install ok installed", q.stdout, dep)
        # The operator's package needs no test tools.
        self.assertNotIn("qel-loader-sim",
                         package_names(control_fields(debs()["qel-loader"]).get("Depends", "")))

    def test_contents(self):
        want = {
            "qel-loader": LOADER_FILES,
            "qel-loader-sim": SIM_FILES,
        }
        for name, deb in debs().items():
            entries = deb_entries(deb)
            for path in want[name]:
                with self.subTest(package=name, path=path):
                    self.assertIn(path, entries)
                    want_mode = "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"
                    self.assertEqual(entries[path], want_mode)
            # Each program in exactly one package, and nothing bundled: no libraries or
            # headers, everything below /usr or /lib/udev.
            other = [p for n, files in want.items() if n != name for p in files]
            for path in entries:
                with self.subTest(package=name, path=path):
                    self.assertNotIn(path, other)
                    self.assertRegex(path, r"^(\.|usr(/.*)?|lib(/udev(/rules\.d(/.*)?)?)?)$")
                    self.assertNotRegex(path, r"(\.so(\.|$)|\.a$|\.h$|^usr/include)")

    def test_no_maintainer_scripts(self):
        # The udev rule, menu entry and icons take effect through udev's own watch and the
        # desktop database's and icon cache's dpkg triggers: no scripts of ours.
        for name, deb in debs().items():
            control = tempfile.mkdtemp(prefix="qel-pkg-control-")
            try:
                out = run(["dpkg-deb", "-e", deb, control])
                self.assertEqual(out.returncode, 0, out.stdout)
                scripts = [s for s in ("preinst", "postinst", "prerm", "postrm")
                           if os.path.exists(os.path.join(control, s))]
                self.assertEqual(scripts, [], name)
            finally:
                shutil.rmtree(control, ignore_errors=True)

    def test_lintian_pedantic_is_clean(self):
        out = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                              "--fail-on", "none"] + list(debs().values()),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=600)
        self.assertEqual(out.returncode, 0, out.stdout)
        # Every tag, down to the pedantic and experimental ones, is fixed or overridden.
        tags = [l for l in out.stdout.splitlines() if re.match(r"^[EWIPX]: ", l)]
        self.assertEqual(tags, [], out.stdout)

    def test_manual_pages(self):
        root = tempfile.mkdtemp(prefix="qel-pkg-man-")
        try:
            for deb in debs().values():
                out = run(["dpkg-deb", "-x", deb, root])
                self.assertEqual(out.returncode, 0, out.stdout)
            programs = sorted(os.listdir(os.path.join(root, "usr/bin")))
            self.assertTrue(programs)
            for program in programs:
                with self.subTest(program=program):
                    page = os.path.join(root, "usr/share/man/man1/%s.1.gz" % program)
                    self.assertTrue(os.path.isfile(page), "no manual page for " + program)
                    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
                    out = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=env, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(out.stderr, "", "groff's warnings")
                    lines = out.stdout.splitlines()
                    self.assertRegex(lines[0], r"^%s\(1\)" % re.escape(program))
                    self.assertIn("NAME", lines)
                    self.assertTrue(any(l.strip().startswith(program + " - ") for l in lines),
                                    out.stdout[:400])
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_install_and_purge_leave_nothing(self):
        # dpkg itself, on a scratch root with its own database (the libraries the programs need
        # are this machine's, so their dependencies are not looked for there).
        root = tempfile.mkdtemp(prefix="qel-pkg-dpkg-")
        admin = os.path.join(root, "var/lib/dpkg")
        try:
            for sub in ("updates", "info", "triggers"):
                os.makedirs(os.path.join(admin, sub))
            open(os.path.join(admin, "status"), "w").close()
            dpkg = ["dpkg", "--root=" + root, "--force-depends", "--force-not-root",
                    "--force-bad-path"]

            def files():
                out = set()
                for top, dirs, names in os.walk(root):
                    rel = os.path.relpath(top, root)
                    if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
                        continue
                    out.update(os.path.normpath(os.path.join(rel, n)) for n in dirs + names)
                return out - {"var", "var/lib", "var/lib/dpkg"}

            before = files()
            out = run(dpkg + ["-i"] + list(debs().values()))
            self.assertEqual(out.returncode, 0, out.stdout)
            installed = files()
            for path in LOADER_FILES + SIM_FILES:
                self.assertIn(path, installed)
            out = run(dpkg + ["--purge"] + list(PACKAGES))
            self.assertEqual(out.returncode, 0, out.stdout)
            self.assertEqual(sorted(files() - before), [])
            out = run(["dpkg-query", "--admindir=" + admin, "-W"])
            self.assertEqual(out.stdout.strip(), "", "still known to dpkg")
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_installs_into_a_scratch_root_and_starts(self):
        root = tempfile.mkdtemp(prefix="qel-pkg-root-")
        try:
            for deb in debs().values():
                out = run(["dpkg-deb", "-x", deb, root])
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
            for n in ICON_SIZES:
                icon = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" %
                                    (n, n, entry["Icon"]))
                self.assertEqual(png_size(icon), (n, n), icon)
            svg = ET.parse(os.path.join(root, "usr/share/icons/hicolor/scalable/apps/%s.svg" %
                                        entry["Icon"])).getroot()
            self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
            self.assertEqual(svg.get("viewBox"), "0 0 256 256")
            metainfo = os.path.join(root, "usr/share/metainfo/qel-loader.metainfo.xml")
            out = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
            self.assertEqual(out.returncode, 0, out.stdout)
            self.assertNotRegex(out.stdout, r"(?m)^[EWIP]: ", out.stdout)
            launchable = ET.parse(metainfo).getroot().find("launchable")
            self.assertEqual(launchable.text, os.path.basename(desktop))
            with open(os.path.join(root, "lib/udev/rules.d/60-qel-usb.rules")) as f, \
                    open(os.path.join(ARGS.source, "packaging/60-qel-usb.rules")) as g:
                self.assertEqual(f.read(), g.read())
            for sim in ("qel-devsim", "qel-hostsim", "qel-chipsim"):
                out = run([os.path.join(root, "usr/bin", sim), "--help"])
                self.assertEqual(out.returncode, 0, sim + ":\n" + out.stdout)
            check_start_and_signal(
                self, os.path.join(root, "usr/bin/qel-loader"), signal.SIGTERM, "status", True)
        finally:
            shutil.rmtree(root, ignore_errors=True)


class Icons(unittest.TestCase):
    """The committed icons are what their one drawing makes, so no size drifts from the rest."""

    def test_make_icon_reproduces_the_committed_files(self):
        icon_dir = os.path.join(ARGS.source, "packaging/icon")
        out_dir = tempfile.mkdtemp(prefix="qel-pkg-icon-")
        try:
            out = run([sys.executable, os.path.join(icon_dir, "make_icon.py"), out_dir])
            self.assertEqual(out.returncode, 0, out.stdout)
            made = sorted(os.listdir(out_dir))
            want = ["qel-loader-%d.png" % n for n in ICON_SIZES] + ["qel-loader.ico",
                                                                    "qel-loader.svg"]
            self.assertEqual(made, sorted(want))
            for name in made:
                with self.subTest(file=name), open(os.path.join(out_dir, name), "rb") as f, \
                        open(os.path.join(icon_dir, name), "rb") as g:
                    self.assertTrue(f.read() == g.read(), name + " differs from its drawing")
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)


class BusNames(unittest.TestCase):
    """The loader's object on the session bus, as a host developer's tools show it."""

    PATH = "/org/qel/WindowMessages1"
    INTERFACE = "org.qel.WindowMessages1"

    def test_busctl_shows_the_object_and_its_interface(self):
        loader = Loader(ARGS.loader, True)
        try:
            loader.wait_for(shown, START_BOUND_S, "the window to show")
            address = loader.env["DBUS_SESSION_BUS_ADDRESS"]
            busctl = ["busctl", "--address=" + address, "--no-pager"]
            out = run(busctl + ["list"])
            names = [l.split()[0] for l in out.stdout.splitlines()
                     if len(l.split()) > 2 and l.split()[1] == str(loader.p.pid)]
            self.assertEqual(len(names), 1, out.stdout)
            out = run(busctl + ["tree", names[0]])
            self.assertEqual(out.returncode, 0, out.stdout)
            self.assertIn(self.PATH, [l.lstrip("└├─│ ") for l in out.stdout.splitlines()])
            out = run(busctl + ["introspect", names[0], self.PATH])
            self.assertEqual(out.returncode, 0, out.stdout)
            rows = {tuple(l.split()[:3]) for l in out.stdout.splitlines()[1:]}
            for row in [(self.INTERFACE, "interface", "-"), (".WM_QEL_Request", "signal", "si"),
                        (".WM_QEL_Answer", "method", "si"), (".WM_COPYDATA", "method", "suay")]:
                self.assertIn(row, rows, out.stdout)
        finally:
            loader.close()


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
                    for path in INSTALLED_FILES:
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
    ap.add_argument("--cmake", default="cmake")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
