"""End to end under Wine: qel-loader.exe with the stand-in FTD2XX.DLL, the Linux qel-devsim on
a TCP port, qel-hostsim.exe on real window messages. The device's log is the proof of what
reached it, the host's log of what the host was sent, the loader's UI trace of what the
operator saw.

WinTable is the Linux end-to-end table (tests/e2e/test_e2e.py) run through the Windows
environment; E2E holds the rows only Windows has (window messages, the driver library, the
stand-in driver's ways after an unplug).

usage: test_e2e_win32.py --loader EXE --hostsim EXE --press EXE --dll DLL --devsim PROGRAM
                         --image QEL.bin --prefix WINEPREFIX --wine-run SCRIPT
                         [unittest args, e.g. E2E.test_no_device]
"""

import argparse
import hashlib
import importlib.util
import itertools
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

# The Linux table, as a module of its own (not a name unittest would find here).
_table_spec = importlib.util.spec_from_file_location(
    "linux_e2e_table", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e",
                                    "test_e2e.py"))
linux_table = importlib.util.module_from_spec(_table_spec)
_table_spec.loader.exec_module(linux_table)

PATHS = None

DONE = "ЗАГРУЗКА ЗАВЕРШЕНА"
NO_DEVICE = "НЕТ УСТРОЙСТВА"
NO_LINK = "НЕТ СВЯЗИ"
LOAD = "Загрузка"
CANCEL = "Отмена"
TO_LOAD = "Загружаемая версия"


TWO_MIB = str(2 * 1024 * 1024)

# Another program on the desktop acts on the loader's window (qel-stranger.exe): one large
# WM_COPYDATA, a WM_QUIT, an answer to the broadcast from a window that is not the host. By
# moment, rows of (road, what it does). Whatever it does, the loader ends with status 0 after
# its closing steps, and only the host hears from it.
STRANGERS = {
    "ready": [
        ("own", ["copydata", TWO_MIB]),
        ("own", ["quit"]),
        ("host", ["answer", "120000"]),
        # The host simulator's own window gets it: the host must live on to its hand-back.
        ("host", ["--title", "qel-hostsim", "copydata", TWO_MIB]),
    ],
    "before_the_self_close": [
        ("host", ["copydata", TWO_MIB]),
        ("host", ["quit"]),
    ],
    "mid_load": [
        ("host", ["quit"]),
        ("host", ["answer", "120000"]),
        ("host", ["copydata", TWO_MIB]),
    ],
}


class E2E(unittest.TestCase):
    WITH_DLL = True  # the stand-in FTD2XX.DLL beside the loader

    def setUp(self):
        keep = bool(os.environ.get("QEL_E2E_KEEP"))
        self.env = winharness.WinEnv(PATHS, keep=keep, with_dll=self.WITH_DLL)
        self.addCleanup(self.env.close)
        with open(PATHS.image, "rb") as f:
            self.image_sha = hashlib.sha256(f.read()).hexdigest()

    # ---- helpers ----
    def names(self):
        return [r["name"] for r in self.env.device_requests()]

    def wait_ready(self, version):
        e = self.env
        # Wine's first start in a prefix can take a while.
        e.wait_trace(lambda x: x.get("ctl") == "Button1" and x.get("visible") is True, 60,
                     "the load button")
        self.assertEqual(e.label("Label5"), version)

    def wait_status(self, text, timeout=60):
        self.env.wait_trace(lambda x: x.get("ctl") == "Label8" and x.get("text") == text,
                            timeout, f"status {text!r}")

    def wait_logged(self, name):
        """Until the device's log holds a request of that name (bounded)."""
        ok = self.env.wait_device_requests(lambda reqs: any(r["name"] == name for r in reqs))
        self.assertTrue(ok, f"the device never logged {name}: {self.names()}")

    def copydata(self):
        return [m for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]

    def close_and_wait(self):
        self.env.press("click", CANCEL)
        self.env.wait_loader_ok(30)

    # ---- the rows only Windows has ----
    def test_bug_report_trace(self):
        # QEL_TRACE instead of the test probe: the header, then the link's and the window's
        # lines after their wall-clock times, in a file whose path is not ASCII.
        e = self.env
        e.device()
        # A folder name the ANSI code page may not hold (Cyrillic under a Western one), as a
        # user's profile folder can be.
        folder = os.path.join(e.dir, "трасса")
        os.mkdir(folder)
        path = os.path.join(folder, "bug.trace")
        env = dict(e.env, QEL_TRACE=winharness.win_path(path))
        p = winharness.Proc("loader", [e.paths.wine_run,
                                       os.path.join(e.loader_dir, "qel-loader.exe")],
                            env, os.path.join(e.dir, "loader.out"))
        e.procs.append(p)

        def lines():
            try:
                with open(path, encoding="utf-8") as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        end = time.monotonic() + 120
        while not any('"Label5"' in l and "1.7" in l for l in lines()):
            self.assertTrue(time.monotonic() < end and p.alive(), p.output())
            time.sleep(0.1)
        p.stop()
        got = lines()
        self.assertEqual(got[0], "# qel-loader 2.0.0 trace")
        self.assertRegex(got[1], r"^# system: Windows \d+\.\d+ build \d+$")
        self.assertEqual(got[2], "# driver: FTD2XX.DLL 3.02.15")
        wall = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d{4}"
        self.assertRegex(got[3], r"^# started: " + wall)
        body = [l for l in got if not l.startswith("#")]
        for line in body:
            self.assertRegex(line, "^" + wall + r" (link|window) ")
        self.assertTrue(any(" link tx " in l for l in body), got)
        self.assertTrue(any(" window " in l for l in body), got)

    def test_host_road(self):
        e = self.env
        e.device()
        e.host("--hold-device")
        e.start_loader()
        self.wait_ready("2.7")
        e.press("click", LOAD)
        e.wait_loader_ok(120)
        self.assertEqual(e.label("Label8"), DONE)
        self.wait_logged("reset")  # no reply to it: the device may still be reading it

        msgs = self.copydata()
        texts = [(m["text"], m["cbData"], m["dwData"]) for m in msgs]
        self.assertEqual(texts, [("02B1", 4, 0), ("03B000", 6, 0), ("03B001", 6, 0),
                                 ("03B001", 6, 0)])
        # Every text came from the loader's window, the one its broadcast named.
        request = [m for m in e.host_messages() if m.get("msg") == "WM_QEL_Request"]
        self.assertEqual(len(request), 1)
        self.assertEqual({m["wParam"] for m in msgs}, {request[0]["wParam"]})

        reqs = e.device_requests()
        blocks = [r for r in reqs if r["name"] == "write-block"]
        self.assertEqual(len(blocks), 260)
        reset = [r for r in reqs if r["name"] == "reset"]
        self.assertEqual(len(reset), 1)
        read_back = [r for r in reqs if r["name"] == "read-version"][-1]
        # The hand-over before the first block; the first hand-back after the read-back.
        self.assertLess(msgs[1]["t_ms"], blocks[0]["epoch_ms"])
        self.assertGreaterEqual(msgs[2]["t_ms"], read_back["epoch_ms"])
        events = [m.get("event") for m in e.host_messages() if "event" in m]
        self.assertLess(events.index("device_held"), events.index("device_released"))
        s = e.stop_device()
        self.assertEqual(s["sha256"], self.image_sha)
        self.assertEqual(s["stamp"], "2.10")

    def test_spoofed_copydata_is_ignored(self):
        e = self.env
        e.device()
        e.host("--spoof", "04AF0909")
        e.start_loader()
        self.wait_ready("2.7")
        # The spoof's send returns only once the loader has handled it.
        end = time.monotonic() + 20
        while not any(m.get("spoof") for m in e.host_messages()):
            self.assertLess(time.monotonic(), end, "the spoof was never sent")
            time.sleep(0.05)
        time.sleep(0.5)
        shown = [x["text"] for x in e.trace() if x.get("ctl") == "Label5" and "text" in x]
        self.assertNotIn("9.9", shown)
        self.assertEqual(e.label("Label5"), "2.7")
        self.close_and_wait()

    def test_stalled_host_costs_the_bound(self):
        e = self.env
        e.device()
        e.host("--stall", "--stall-ms", "120000")
        e.start_loader()
        # The version query meets the stall; the loader goes on after its 5 s bound.
        end = time.monotonic() + 60
        while not any(m.get("event") == "stall" for m in e.host_messages()):
            self.assertLess(time.monotonic(), end, "the host never stalled")
            time.sleep(0.05)
        stalled = time.monotonic()
        e.press("click", CANCEL)
        # Query and hand-back together stay within the 10 s the sends may take in all, far
        # inside the host's two minutes of stalling (a generous bound, for a loaded machine
        # whose every Wine start takes seconds).
        e.wait_loader_ok(90)
        self.assertLess(time.monotonic() - stalled, 90)
        self.assertEqual(e.label("Label5"), "X.X")
        self.assertEqual([m["text"] for m in self.copydata()], ["02B1"])

    def run_stranger(self, when, road, act):
        e = self.env
        verb = next(a for a in act if a in ("quit", "copydata", "answer"))
        e.device()
        if road == "host":
            e.host("--hold-device")
        e.start_loader()
        self.wait_ready("2.7" if road == "host" else "1.7")
        if when == "ready":
            stranger = e.stranger(*act)
            print(e.wait_acted(stranger), file=sys.stderr)
            if verb != "quit":
                # A loader that the message ended would be gone by now.
                time.sleep(1)
                self.assertTrue(e.loader.alive(), f"the loader ended; {e.state()}")
                # Posted after the stranger's answer, so handled after it.
                e.press("click", CANCEL)
        else:
            # Started first, it acts at the moment itself: the load's half, or once the load
            # has ended (it hides "Загружаемая версия" last) and the loop waits for the close.
            moment = (["--when-progress", "130"] if when == "mid_load" else
                      ["--when-hidden", TO_LOAD, "--then-ms", "500"])
            stranger = e.stranger(*moment, *act)
            e.press("click", LOAD)
            print(e.wait_acted(stranger), file=sys.stderr)
        e.wait_loader_ok(120)

        if road == "own":
            # The closing steps before any load: the stamp read and written back, the restart.
            self.wait_logged("reset")
            self.assertEqual(self.names()[-3:], ["read-version", "write-stamp", "reset"])
            self.assertEqual(e.stop_device()["stamp"], "1.7")
        elif when == "ready":
            self.assertEqual([m["text"] for m in self.copydata()], ["02B1", "03B001"])
        else:
            self.assertEqual(e.label("Label8"), DONE)
            self.wait_logged("reset")
            s = e.stop_device()
            self.assertEqual(s["sha256"], self.image_sha)
            self.assertEqual(s["stamp"], "2.10")
            self.assertEqual([m["text"] for m in self.copydata()],
                             ["02B1", "03B000", "03B001", "03B001"])
        if verb == "answer":
            stranger.stop()
            self.assertNotIn("COPYDATA", stranger.output())
        if verb == "copydata":
            errors = [x for x in e.trace() if x.get("loop") == "message_error"]
            print(f"{len(errors)} failed message reads: {errors[:2]}", file=sys.stderr)
            self.assertNotIn("9.9", [x["text"] for x in e.trace()
                                     if x.get("ctl") == "Label5" and "text" in x])

    def strangers(self, when):
        for road, act in STRANGERS[when]:
            with self.subTest(road=road, act=" ".join(act)):
                self.env.close()
                self.env = winharness.WinEnv(PATHS, keep=self.env.keep)
                try:
                    self.run_stranger(when, road, act)
                finally:
                    self.env.close()

    def test_strangers_at_ready(self):
        self.strangers("ready")

    def test_strangers_before_the_self_close(self):
        self.strangers("before_the_self_close")

    def test_strangers_mid_load(self):
        self.strangers("mid_load")


class WithoutDriver(E2E):
    """The loader with no usable driver library beside it: none at all, or one of the wrong
    kind."""

    WITH_DLL = False

    def test_dll_missing(self):
        # The program runs (no start-up failure for a missing import), says so once in a box,
        # and finds nothing.
        box = self.box_at_the_start()
        self.assertIn("FTD2XX.DLL", box)
        self.assertIn("Не установлен драйвер", box)
        self.after_the_box_nothing_is_found()

    def test_dll_of_the_wrong_kind(self):
        # A 64-bit library's first bytes as FTD2XX.DLL beside the program: a box of its own,
        # not the missing driver's, then nothing found.
        winharness.write_64bit_dll(os.path.join(self.env.loader_dir, "FTD2XX.DLL"))
        box = self.box_at_the_start()
        self.assertIn("32-разрядная", box)
        self.assertNotIn("Не установлен драйвер", box)
        self.after_the_box_nothing_is_found()

    def box_at_the_start(self):
        """The loader started beside a device; the text of the first box it shows."""
        self.env.device()
        self.env.start_loader()
        return self.env.wait_trace(lambda x: "box" in x, 60, "a box")["box"]

    def after_the_box_nothing_is_found(self):
        """The box taken, the window says there is no device, nothing was asked of the device,
        and no second box came up by the close."""
        self.env.press("ok")
        self.wait_status(NO_DEVICE)
        self.assertEqual(self.names(), [])
        self.close_and_wait()
        self.assertEqual(len(self.env.boxes()), 1)


# E2E's own rows need the driver library: without it only the rows above run.
for _name in unittest.TestLoader().getTestCaseNames(E2E):
    setattr(WithoutDriver, _name, None)


class WinRows(linux_table.E2E):
    """The Linux table's environment verbs and checks, with the Windows programs."""
    SLOW = 6

    def make_env(self, keep=None):
        if keep is None:
            keep = bool(os.environ.get("QEL_E2E_KEEP"))
        return winharness.WinEnv(PATHS, keep=keep)

    def setUp(self):
        linux_table.IMAGE = PATHS.image
        super().setUp()


class WinTable(WinRows):
    """The Linux rows, unchanged but for the one below."""

    def test_closing_within_the_first_half_second(self):
        # As the Linux row, but the close is sent by a program that was waiting for the window
        # (a program started after the loader would be seconds late under Wine).
        def one_round(e):
            e.host("--never-answer")
            e.device()
            e.close_when_shown()
            e.start_loader()
            self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)
            shown = [x for x in e.trace() if x.get("form") == "shown"]
            return bool(shown) and shown[0]["t_ms"] < 250

        self.in_time(one_round, "the window never came up within 250 ms of the loader's start")
        self.expect_no_load_and_no_hand_back()


# The stand-in driver's undocumented ways (QEL_FTD2XX_STANDIN), every combination.
STANDIN_SWITCHES = ("unplug-event", "queue-ok-after-unplug", "write-ok-after-unplug")
STANDIN_WAYS = [",".join(c) for n in range(len(STANDIN_SWITCHES) + 1)
                for c in itertools.combinations(STANDIN_SWITCHES, n)]


def way_name(way):
    return way.replace("-", "_").replace(",", "__") or "documented"


class StandinWays(WinRows):
    """Unplug and replug mid-load, and an unplug while idle, whichever way the driver goes
    after an unplug: at most "Time out" boxes, then the load goes on or ends in "Error Write";
    the link always reopens the device."""

    def unplug_mid_load(self, way):
        self.env.env["QEL_FTD2XX_STANDIN"] = way
        status, _ = self.run_fault("--unplug-after-blocks", "100", "--replug-after-ms", "300")
        boxes = self.box_texts()
        self.assertLessEqual(set(boxes), {"Time out", "Error Write"}, boxes)
        self.assertTrue(DONE in status or boxes[-1:] == ["Error Write"], (status, boxes))
        self.assertNotIn("Error Write", boxes[:-1])
        # The link saw the device go and opened it again.
        self.assertTrue(any(c.startswith("queue query failed") for c in self.env.link_closes()),
                        self.env.link_closes())
        self.assertGreaterEqual(len(self.env.link_opens()), 2)

    def unplug_while_idle(self, way):
        e = self.env
        e.env["QEL_FTD2XX_STANDIN"] = way
        e.device()
        port = int(e.env["QEL_USB_TCP"])
        e.start_loader()
        self.wait_ready("1.7")
        e.stop_device()
        gone = time.monotonic()
        # Seen within about half a second by the driver layer's look at a quiet device; the
        # bound here only catches a link that never looks (it waited 10 s before).
        while not e.link_closes():
            self.assertLess(time.monotonic() - gone, 5, "the idle link never saw the unplug")
            time.sleep(0.02)
        print(f"idle unplug seen after {(time.monotonic() - gone) * 1000:.0f} ms ({way or 'documented'})",
              file=sys.stderr)
        self.assertTrue(e.link_closes()[0].startswith("queue query failed"), e.link_closes())
        e.device(port=port)
        # The link opens the device again by itself (the load would meet "Time out" boxes
        # before that, as after any unplug).
        end = time.monotonic() + self.bound(10)
        while len(e.link_opens()) < 2:
            self.assertLess(time.monotonic(), end, "the link never opened the device again")
            time.sleep(0.05)
        e.click("Button1")
        self.assertEqual(self.wait_status(60), DONE)
        self.assertEqual(e.wait_loader_exit(self.bound(30)), 0)
        self.assert_full_load()


for _way in STANDIN_WAYS:
    setattr(StandinWays, f"test_unplug_mid_load_{way_name(_way)}",
            lambda self, w=_way: self.unplug_mid_load(w))
for _way in ("", ",".join(STANDIN_SWITCHES)):
    setattr(StandinWays, f"test_unplug_while_idle_{way_name(_way)}",
            lambda self, w=_way: self.unplug_while_idle(w))


def main():
    global PATHS
    ap = argparse.ArgumentParser()
    for name in ("loader", "hostsim", "press", "stranger", "dll", "devsim", "image", "prefix", "wine-run"):
        ap.add_argument("--" + name, required=True)
    PATHS, rest = ap.parse_known_args()
    PATHS.wine_run = getattr(PATHS, "wine_run")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
