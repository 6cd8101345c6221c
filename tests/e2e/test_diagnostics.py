#!/usr/bin/env python3
"""Where the loader's reasons go, and the bug-report trace.

usage: test_diagnostics.py BUILD-DIR unittest-name...

The journal is a private one: the loader runs in a mount namespace of its own (a user
namespace, so no root is needed) where /run/systemd/journal is a folder of the test's, whose
"socket" the test reads as journald would (the native protocol: one datagram a message).
"""

import calendar
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = None
VERSION = "2.0.0"
NO_DISPLAY = "qel-loader: no display: DISPLAY is not set"
# Generous: only catches a hang.
BOUND_S = 30

# Runs "$@" with the folder $1 as /run/systemd/journal, in a mount namespace of its own.
IN_PRIVATE_JOURNAL = r'''
set -e
journal="$1"; shift
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd
else mount -t tmpfs tmpfs /run; mkdir /run/systemd; fi
mkdir /run/systemd/journal
mount --bind "$journal" /run/systemd/journal
exec "$@"
'''


def parse_native(datagram):
    """{field: value} of one journal message: "KEY=value\\n", or "KEY\\n" + 64-bit length +
    value + "\\n" for a value with a newline."""
    fields, i = {}, 0
    while i < len(datagram):
        nl = datagram.index(b"\n", i)
        line = datagram[i:nl]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            i = nl + 1
        else:
            key = line
            (n,) = struct.unpack("<Q", datagram[nl + 1:nl + 9])
            value = datagram[nl + 9:nl + 9 + n]
            i = nl + 9 + n + 1
        fields[key.decode()] = value.decode("utf-8", "replace")
    return fields


class PrivateJournal:
    """A folder with the journal's socket; messages() reads what arrived."""

    def __init__(self, with_socket=True):
        self.dir = tempfile.mkdtemp(prefix="qel-journal-")
        os.chmod(self.dir, 0o755)
        self.sock = None
        if with_socket:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.sock.bind(os.path.join(self.dir, "socket"))
            os.chmod(os.path.join(self.dir, "socket"), 0o666)
            self.sock.setblocking(False)
        self.got = []

    def messages(self):
        while self.sock:
            try:
                self.got.append(parse_native(self.sock.recv(65536)))
            except BlockingIOError:
                break
        return self.got

    def argv(self, program):
        return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", IN_PRIVATE_JOURNAL,
                "sh", self.dir] + program

    def close(self):
        if self.sock:
            self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def loader_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DISPLAY", "WAYLAND", "QT_QPA", "JOURNAL_STREAM", "QEL_"))}
    env.update(extra)
    return env


class Reasons(unittest.TestCase):
    def setUp(self):
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if probe.returncode != 0:
            self.fail("no user and mount namespaces for the private journal: " + probe.stdout)
        self.loader = os.path.join(BUILD, "app", "qel-loader")

    def run_without_display(self, journal, stderr_kind):
        """The loader without a display, its standard error a pipe, the journal's own stream
        (a pipe JOURNAL_STREAM names) or a terminal: (exit status, what stderr got)."""
        env = loader_env()
        if stderr_kind == "terminal":
            master, slave = pty.openpty()
            p = subprocess.Popen(journal.argv([self.loader]), env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=slave)
            os.close(slave)
            rc = p.wait(BOUND_S)
            out = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not chunk:
                    break
                out += chunk
            os.close(master)
            return rc, out.decode().replace("\r\n", "\n")
        r, w = os.pipe()
        if stderr_kind == "journal stream":
            st = os.fstat(w)
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        p = subprocess.Popen(journal.argv([self.loader]), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=w)
        os.close(w)
        rc = p.wait(BOUND_S)
        with os.fdopen(r, "rb") as f:
            return rc, f.read().decode()

    def test_the_no_display_line_goes_where_someone_reads_it(self):
        # (standard error, journal reachable, in the journal, on standard error)
        cases = [
            ("pipe", True, True, True),  # a file or pipe keeps its copy
            ("journal stream", True, True, False),  # said once into the journal, not twice
            ("terminal", True, False, True),
            ("pipe", False, False, True),  # no journal: nothing lost
        ]
        for stderr_kind, reachable, in_journal, on_stderr in cases:
            with self.subTest(stderr=stderr_kind, journal=reachable):
                journal = PrivateJournal(with_socket=reachable)
                try:
                    rc, err = self.run_without_display(journal, stderr_kind)
                    self.assertEqual(rc, 1, err)
                    # One clear line, not the toolkit's abort.
                    if on_stderr:
                        self.assertEqual(err.splitlines(), [err.splitlines()[0]], err)
                        self.assertTrue(err.startswith(NO_DISPLAY), err)
                    else:
                        self.assertEqual(err, "")
                    got = journal.messages()
                    if in_journal:
                        self.assertEqual(len(got), 1, got)
                        self.assertEqual(got[0]["SYSLOG_IDENTIFIER"], "qel-loader")
                        self.assertEqual(got[0]["PRIORITY"], "4")
                        self.assertTrue(("qel-loader: " + got[0]["MESSAGE"]).startswith(
                            NO_DISPLAY), got)
                    else:
                        self.assertEqual(got, [])
                finally:
                    journal.close()

    def test_a_chip_held_by_another_program_is_named_in_the_journal(self):
        # The emulated chip, claimed by another program: the loader (started by qel-chipsim
        # in its testbed) finds it held, says by whom, and shows "НЕТ УСТРОЙСТВА".
        journal = PrivateJournal()
        work = tempfile.mkdtemp(prefix="qel-diag-")
        x = bus = None
        try:
            x, display = harness.start_xvfb(BOUND_S)
            bus, address = harness.start_session_bus()
            trace = os.path.join(work, "ui.trace")
            runtime = os.path.join(work, "runtime")
            os.mkdir(runtime, 0o700)
            env = loader_env(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address,
                             XDG_RUNTIME_DIR=runtime, QEL_UI_TRACE=trace,
                             QT_QPA_PLATFORMTHEME="")
            chipsim = os.path.join(BUILD, "sim", "chipsim", "qel-chipsim")
            r, w = os.pipe()
            p = subprocess.Popen(journal.argv([chipsim, "--busy", "--timeout-ms", "20000", "--",
                                               self.loader]), env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=w, start_new_session=True)
            os.close(w)
            try:
                self.assertTrue(harness.wait_until(
                    lambda: any(e.get("text") == "НЕТ УСТРОЙСТВА" for e in
                                harness.read_jsonl(trace)), BOUND_S), "no status shown")
                self.assertTrue(harness.wait_until(lambda: journal.messages(), 5))
            finally:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(BOUND_S)
            with os.fdopen(r, "rb") as f:
                err = f.read().decode("utf-8", "replace")
            mine = [m for m in journal.messages() if m.get("SYSLOG_IDENTIFIER") == "qel-loader"]
            self.assertEqual(len(mine), 1, journal.messages())
            self.assertRegex(mine[0]["MESSAGE"],
                             r"^the QEL USB Interface device is held by .*; close it to load$")
            self.assertIn("qel-loader: " + mine[0]["MESSAGE"], err)
        finally:
            for proc in (x, bus):
                if proc and proc.poll() is None:
                    proc.terminate()
                    proc.wait(10)
            journal.close()
            shutil.rmtree(work, ignore_errors=True)


WALL = r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d{4})"


class BugReportTrace(unittest.TestCase):
    def test_link_and_window_in_one_file_after_a_header(self):
        # The local time with its zone's offset, east and west of Greenwich and on it.
        for zone, offset, name in (("UTC", "+0000", "UTC"), ("Asia/Kolkata", "+0530", "IST"),
                                   ("America/Caracas", "-0400", "-04")):
            with self.subTest(zone=zone):
                self.check_trace(zone, offset, name)

    def check_trace(self, zone, offset, name):
        with harness.Env(BUILD) as e:
            e.device()
            path = os.path.join(e.dir, "bug.trace")
            env = dict(e.env, QEL_TRACE=path, TZ=zone)
            env.pop("QEL_UI_TRACE", None)
            env.pop("QEL_LINK_TRACE", None)
            before = time.time()
            loader = harness.Proc("loader", [os.path.join(BUILD, "app", "qel-loader")], env,
                                  os.path.join(e.dir, "loader.out"))
            e.procs.append(loader)

            def lines():
                with open(path, encoding="utf-8") as f:
                    return f.read().splitlines()

            # The device's version on the window: the link has read it.
            self.assertTrue(harness.wait_until(
                lambda: os.path.exists(path) and any('"Label5"' in l and "1.7" in l
                                                     for l in lines()), BOUND_S),
                loader.output())
            loader.stop(signal.SIGTERM)
            after = time.time()
            got = lines()
            header = [l for l in got if l.startswith("#")]
            self.assertEqual(got[:len(header)], header, "the header comes first")
            self.assertEqual(header[0], "# qel-loader %s trace" % VERSION)
            self.assertRegex(header[1], r"^# system: \S.*Linux ")
            self.assertRegex(header[2], r"^# driver: libusb \d+\.\d+\.\d+")
            self.assertRegex(header[3], r"^# started: " + WALL + r" \(%s\)$" % re.escape(name))
            kinds = set()
            for line in header[3:4] + got[len(header):]:
                with self.subTest(line=line):
                    m = re.search(WALL, line)
                    self.assertTrue(m, "no wall-clock time")
                    self.assertTrue(m.group(1).endswith(" " + offset), "not the zone's time")
                    # The local time read back with its offset is this run's time.
                    wall = calendar.timegm(time.strptime(m.group(1)[:19], "%Y-%m-%d %H:%M:%S"))
                    sign = 1 if offset[0] == "+" else -1
                    utc = wall - sign * (int(offset[1:3]) * 3600 + int(offset[3:5]) * 60)
                    self.assertTrue(before - 2 <= utc <= after + 2, "not this run's time")
            for line in got[len(header):]:
                m = re.match("^" + WALL + r" (link|window) \S", line)
                self.assertTrue(m, line)
                kinds.add(m.group(2))
            self.assertEqual(kinds, {"link", "window"})
            self.assertTrue(any(" link tx " in l for l in got))
            self.assertTrue(any(" link rx " in l for l in got))


def main():
    global BUILD
    BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])


if __name__ == "__main__":
    main()
