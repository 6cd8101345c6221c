"""End to end: qel-flash with several qel-devsim devices (each "@serial" on a private socket
bus), qel-hostsim on a private session bus, and no display. The devices' logs are the proof of
what reached them; the program's exit status, its JSON lines and its log what it said.

usage: test_flash.py BUILD_DIR IMAGE_FILE [unittest args, e.g. Flash.test_list]
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = None
IMAGE = None
HANG = 120  # only catches a hang


def addr(req):
    p = bytes.fromhex(req["payload"])
    return p[2] | (p[3] << 8)


class Flash(unittest.TestCase):
    ROAD = "socket"

    def setUp(self):
        self.env = harness.Env(BUILD, keep=bool(os.environ.get("QEL_E2E_KEEP")), road=self.ROAD,
                               display=False)
        self.addCleanup(self.env.close)
        with open(IMAGE, "rb") as f:
            self.image_sha = hashlib.sha256(f.read()).hexdigest()
        self.devices = {}

    # ---- helpers ----
    def device(self, serial, *args):
        """A simulated device "QEL USB Interface@<serial>", with its own request log."""
        e = self.env
        log = os.path.join(e.dir, "device-%s.log" % serial)
        argv = [e._bin("sim", "devsim", "qel-devsim"), "--serial", serial, "--log", log, *args]
        p = e._start("devsim-" + serial, argv, ready="READY")
        self.devices[serial] = (p, log)
        return p

    def requests(self, serial):
        return [r for r in harness.read_jsonl(self.devices[serial][1]) if not r.get("summary")]

    def names(self, serial):
        return [r["name"] for r in self.requests(serial)]

    def summary(self, serial):
        p = self.devices[serial][0]
        p.stop(signal.SIGTERM)
        for line in reversed(p.output().splitlines()):
            if '"summary"' in line:
                return json.loads(line)
        self.fail("no summary from device " + serial)

    def assert_loaded(self, serial):
        self.assertTrue(harness.wait_until(lambda: "reset" in self.names(serial), 10))
        writes = [r for r in self.requests(serial) if r["name"] == "write-block"]
        self.assertEqual([addr(w) for w in writes], [64 * k for k in range(260)])
        self.assertEqual(self.names(serial)[-4:],
                         ["read-check", "write-stamp", "read-version", "reset"])
        s = self.summary(serial)
        self.assertEqual((s["sha256"], s["stamp"], s["resets"]), (self.image_sha, "2.10", 1))

    def flash(self, *args, env=None, timeout=HANG):
        """Runs qel-flash to its end: (exit status, stdout, stderr)."""
        r = subprocess.run([self.env._bin("flash", "qel-flash"), *args],
                           env=env or self.env._with_chip(self.env.env), capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def json_lines(self, out):
        """Every stdout line must be one JSON object."""
        return [json.loads(line) for line in out.splitlines()]

    # ---- list ----
    def test_list(self):
        code, out, err = self.flash("list")
        self.assertEqual(code, 3, err)
        self.device("A1")
        self.device("B2")
        self.device("C3", "--busy")
        code, out, err = self.flash("list", "--json")
        self.assertEqual(code, 0, err)
        lines = self.json_lines(out)
        got = {d["serial"]: (d["state"], d["location"]) for d in lines if d["event"] == "device"}
        self.assertEqual(got, {
            "A1": ("free", "QEL USB Interface@A1.sock"),
            "B2": ("free", "QEL USB Interface@B2.sock"),
            "C3": ("held", "QEL USB Interface@C3.sock"),
        })
        self.assertEqual(lines[-1], {"event": "result", "command": "list", "devices": 3, "exit": 0})
        code, out, _ = self.flash("list")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"(?m)^C3\s+QEL USB Interface@C3.sock\s+held")
        # Listing sends no request to any device.
        self.assertEqual(self.requests("A1") + self.requests("B2"), [])

    # ---- info and load, by serial ----
    def test_info_shows_both_versions_and_runs_the_closing_steps(self):
        self.device("A1", "--stamp", "1.3")
        self.device("B2", "--stamp", "1.5")
        code, out, err = self.flash("info", "--serial", "B2")
        self.assertEqual(code, 0, err)
        self.assertIn("current version: 1.5", out)
        self.assertIn("image version:   2.10", out)
        # As the window's cancel: the version read, the same stamp written back, a reset.
        self.assertTrue(harness.wait_until(lambda: "reset" in self.names("B2"), 10))
        self.assertEqual(self.names("B2"), ["opening", "read-version", "read-version",
                                            "write-stamp", "reset"])
        self.assertEqual([r["payload"] for r in self.requests("B2")][3], "0303fd00010555")
        self.assertEqual(self.requests("A1"), [])

    def test_load_by_serial_with_json_and_log(self):
        self.device("A1")
        self.device("B2", "--stamp", "1.5")
        log = os.path.join(self.env.dir, "production.log")
        with open(log, "w") as f:
            f.write('{"earlier":"line"}\n')
        code, out, err = self.flash("load", "--serial", "B2", "--json", "--log", log)
        self.assertEqual(code, 0, err)
        lines = self.json_lines(out)
        progress = [ln for ln in lines if ln["event"] == "progress"]
        self.assertEqual([p["block"] for p in progress], list(range(1, 261)))
        self.assertEqual(progress[-1]["percent"], 100)
        self.assertEqual(lines[0], {"event": "ready", "current_version": "1.5",
                                    "image_version": "2.10"})
        result = lines[-1]
        self.assertEqual((result["event"], result["result"], result["old_version"],
                          result["new_version"], result["serial"], result["exit"]),
                         ("result", "loaded", "1.5", "2.10", "B2", 0))
        self.assert_loaded("B2")
        self.assertEqual(self.requests("A1"), [])
        # Appended, never truncated; the record a production line keeps.
        with open(log) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(records[0], {"earlier": "line"})
        self.assertEqual(len(records), 2)
        rec = records[1]
        self.assertEqual((rec["serial"], rec["command"], rec["old_version"], rec["new_version"],
                          rec["result"], rec["exit"]), ("B2", "load", "1.5", "2.10", "loaded", 0))
        self.assertRegex(rec["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
        self.assertGreater(rec["seconds"], 0)

    def test_load_without_serial_takes_the_first_free_device(self):
        self.device("A1", "--busy")
        self.device("B2")
        code, out, err = self.flash("load")
        self.assertEqual(code, 0, err)
        self.assertIn("loaded: 1.7 -> 2.10", out)
        self.assert_loaded("B2")

    # ---- exit statuses ----
    def test_exit_statuses(self):
        log = os.path.join(self.env.dir, "statuses.log")
        cases = [
            # (what, device switches or None for no device, extra args, exit, result)
            ("no device attached", None, [], 3, "no device"),
            ("busy device", ["--busy"], [], 3, "no device"),
            ("serial not attached", [], ["--serial", "ZZ"], 3, "no device"),
            ("silent device", ["--never-reply"], [], 4, "no link"),
            ("writes refused", ["--write-reply-byte", "7"], [], 5, "write failed"),
            ("unplugged mid-load", ["--unplug-after-blocks", "40"], [], 5, "write failed"),
            ("wrong check value", ["--wrong-check"], [], 6, "check mismatch"),
            # Replies: the version read, 260 blocks, the check, the stamp; then the read-back.
            ("no read-back", ["--drop-reply", "264"], [], 7, "no link after stamp"),
        ]
        for n, (what, switches, extra, status, result) in enumerate(cases):
            with self.subTest(what):
                serial = "S%d" % n
                if switches is not None:
                    self.device(serial, *switches)
                code, out, err = self.flash("load", "--json", "--log", log, *extra)
                self.assertEqual(code, status, err)
                last = self.json_lines(out)[-1]
                self.assertEqual((last["result"], last["exit"]), (result, status))
                if switches is not None:
                    self.devices[serial][0].stop()
        with open(log) as f:
            self.assertEqual([json.loads(line)["exit"] for line in f], [c[3] for c in cases])

    def test_usage_errors_and_an_unwritable_log(self):
        self.device("A1")
        for args in (["frobnicate"], ["load", "--bogus"], ["list", "--serial", "A1"],
                     ["load", "--all", "--serial", "A1"], ["load", "--serial"], []):
            with self.subTest(args):
                code, out, err = self.flash(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
        for args in (["--help"], ["-V"]):
            code, out, _ = self.flash(*args)
            self.assertEqual(code, 0)
            self.assertTrue(out)
        code, out, err = self.flash("--help")
        self.assertIn("8  interrupted", out)
        code, _, err = self.flash("load", "--log", os.path.join(self.env.dir, "no", "such.log"))
        self.assertEqual(code, 1)
        self.assertIn("cannot write the log", err)
        self.assertEqual(self.requests("A1"), [])  # refused before the device was touched

    def test_a_second_load_on_a_busy_device_leaves_it_alone(self):
        self.device("A1", "--reply-delay-ms", "20")  # the first load outlasts the second run
        first = subprocess.Popen([self.env._bin("flash", "qel-flash"), "load", "--serial", "A1"],
                                 env=self.env.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.assertTrue(harness.wait_until(lambda: "write-block" in self.names("A1"), 30))
        code, _, err = self.flash("load", "--serial", "A1")
        self.assertEqual(code, 3, err)
        self.assertIn("device A1 (QEL USB Interface@A1.sock) is busy", err)
        self.assertEqual(first.wait(HANG), 0)
        self.assert_loaded("A1")  # one load, whole, and nothing else

    def test_a_reader_that_goes_away_does_not_end_the_load(self):
        self.device("A1")
        argv = [self.env._bin("flash", "qel-flash"), "load", "--json"]
        p = subprocess.Popen(argv, env=self.env.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        p.stdout.readline()  # "ready"
        self.assertTrue(harness.wait_until(lambda: "write-block" in self.names("A1"), 30))
        p.stdout.close()  # as `| head -1` does
        self.assertEqual(p.wait(HANG), 0)
        self.assert_loaded("A1")

    # ---- interrupts ----
    def test_interrupt_mid_load_lets_the_load_end_then_closes(self):
        self.device("A1")
        self.env.host()
        p = subprocess.Popen([self.env._bin("flash", "qel-flash"), "load", "--json"],
                             env=self.env.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.assertTrue(harness.wait_until(
            lambda: len([n for n in self.names("A1") if n == "write-block"]) >= 50, 30))
        p.send_signal(signal.SIGINT)
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)  # the second one only says so
        out, err = p.communicate(timeout=HANG)
        self.assertEqual(p.returncode, 8, err)
        self.assertIn("the load runs on to its end", err)
        self.assertIn("still running", err)
        last = self.json_lines(out)[-1]
        self.assertEqual((last["result"], last["interrupted"], last["exit"]), ("loaded", True, 8))
        self.assert_loaded("A1")
        # The closing steps' hand-back came only after the load's end, not at the interrupt.
        copies = [m for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual([m["text"] for m in copies], ["02B1", "03B000", "03B001", "03B001"])
        readback = [r for r in self.requests("A1") if r["name"] == "read-version"][-1]
        for m in copies[2:]:
            self.assertGreaterEqual(m["t_ms"], readback["epoch_ms"])

    def test_interrupt_before_the_load_runs_the_closing_steps(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                serial = "T%d" % sig
                self.device(serial, "--reply-delay-ms", "300")
                p = subprocess.Popen([self.env._bin("flash", "qel-flash"), "info", "--serial",
                                      serial], env=self.env.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                self.assertTrue(harness.wait_until(lambda: "opening" in self.names(serial), 30))
                p.send_signal(sig)
                _, err = p.communicate(timeout=HANG)
                self.assertEqual(p.returncode, 8, err)
                # The start's read ran on; then the cancel's closing steps: read, stamp, reset.
                self.assertTrue(harness.wait_until(lambda: "reset" in self.names(serial), 10))
                self.assertEqual(self.names(serial)[-3:], ["read-version", "write-stamp", "reset"])
                self.assertNotIn("write-block", self.names(serial))
                self.devices[serial][0].stop()

    # ---- several devices ----
    def test_load_all_three_devices(self):
        for s in ("A1", "B2", "C3"):
            self.device(s)
        log = os.path.join(self.env.dir, "all.log")
        code, out, err = self.flash("load", "--all", "--log", log)
        self.assertEqual(code, 0, err)
        for s in ("A1", "B2", "C3"):
            self.assertRegex(out, r"(?m)^%s\s+loaded\s+1\.7\s+2\.10\s" % s)
            self.assert_loaded(s)
        with open(log) as f:
            self.assertEqual(sorted(json.loads(line)["serial"] for line in f), ["A1", "B2", "C3"])

    def test_load_all_says_which_failed(self):
        code, out, err = self.flash("load", "--all", "--json")
        self.assertEqual(code, 3, err)
        self.assertEqual(self.json_lines(out), [{"event": "summary", "devices": 0, "exit": 3}])
        self.device("A1")
        self.device("B2", "--wrong-check")
        code, out, err = self.flash("load", "--all", "--json")
        self.assertEqual(code, 6, err)
        lines = self.json_lines(out)
        results = {ln["serial"]: ln["result"] for ln in lines if ln["event"] == "result"}
        self.assertEqual(results, {"A1": "loaded", "B2": "check mismatch"})
        self.assertEqual((lines[-1]["event"], lines[-1]["loaded"], lines[-1]["exit"]),
                         ("summary", 1, 6))

    def test_load_all_interrupted_lets_every_load_end(self):
        for s in ("A1", "B2"):
            self.device(s, "--reply-delay-ms", "5")
        self.env.host("--hold-device")
        p = subprocess.Popen([self.env._bin("flash", "qel-flash"), "load", "--all", "--json"],
                             env=self.env.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.assertTrue(harness.wait_until(
            lambda: all(self.names(s).count("write-block") >= 20 for s in ("A1", "B2")), 60))
        p.send_signal(signal.SIGTERM)  # to the parent alone: it passes it on
        out, err = p.communicate(timeout=HANG)
        self.assertEqual(p.returncode, 8, err)
        lines = self.json_lines(out)
        results = {ln["serial"]: (ln["result"], ln["exit"]) for ln in lines if ln["event"] == "result"}
        self.assertEqual(results, {"A1": ("loaded", 8), "B2": ("loaded", 8)})
        for s in ("A1", "B2"):
            self.assert_loaded(s)
        texts = [m["text"] for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B000", "03B001"])

    # ---- the host ----
    def test_host_road(self):
        self.device("A1")
        self.env.host("--hold-device")
        code, out, err = self.flash("load")
        self.assertEqual(code, 0, err)
        self.assertIn("loaded: 2.7 -> 2.10", out)  # the version the host reported
        texts = [m["text"] for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B000", "03B001", "03B001"])
        self.assert_loaded("A1")

    def test_a_host_that_never_tells_the_version_is_not_waited_for_ever(self):
        self.device("A1")
        self.env.host("--never-reply")
        code, out, err = self.flash("info", "--json")
        self.assertEqual(code, 1, err)
        self.assertIn("did not tell the device's version", err)
        self.assertEqual(json.loads(out.splitlines()[-1])["result"], "failed")
        # The closing steps still hand the device back; the device itself was never opened.
        texts = [m["text"] for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B001"])
        self.assertEqual(self.requests("A1"), [])

    def test_load_all_asks_the_host_once(self):
        self.device("A1")
        self.device("B2")
        self.env.host("--hold-device")
        code, out, err = self.flash("load", "--all")
        self.assertEqual(code, 0, err)
        texts = [m["text"] for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B000", "03B001"])
        self.assert_loaded("A1")
        self.assert_loaded("B2")

    def test_load_all_keeps_the_host_that_answered_first(self):
        """A second host answering later, within the answer time, is never asked, never
        handed the device over or back: every text goes to the first."""
        self.device("A1")
        self.env.host("--hold-device")
        late_log = os.path.join(self.env.dir, "host-late.log")
        self.env._start("hostsim-late", [self.env._bin("sim", "hostsim", "qel-hostsim"), "--log",
                                         late_log, "--answer-after-ms", "200"], ready="READY")
        code, out, err = self.flash("load", "--all")
        self.assertEqual(code, 0, err)
        texts = [m["text"] for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B000", "03B001"])
        late = harness.read_jsonl(late_log)
        self.assertIn("WM_QEL_Answer", [m.get("name") for m in late if m.get("event") == "sent"])
        self.assertEqual([m for m in late if m.get("msg") == "WM_COPYDATA"], [])
        self.assert_loaded("A1")


class FlashChip(Flash):
    """The emulated FT232R (qel-chipsim) through the real libusb."""

    ROAD = "chip"

    def test_list_and_load(self):
        self.env.device("--serial", "FT123")
        code, out, err = self.flash("list", "--json")
        self.assertEqual(code, 0, err)
        devices = self.json_lines(out)[:-1]
        self.assertEqual([(d["serial"], d["state"]) for d in devices], [("FT123", "free")], out)
        self.assertTrue(devices[0]["location"].startswith("usb "), devices[0])
        code, out, err = self.flash("load", "--serial", "FT123")
        self.assertEqual(code, 0, err)
        self.assertIn("loaded: 1.7 -> 2.10", out)
        summary = self.env.stop_device()
        self.assertEqual((summary["sha256"], summary["stamp"]), (self.image_sha, "2.10"))


# Flash's own rows need several devices on the socket bus: the chip runs only its own row.
for _name in unittest.TestLoader().getTestCaseNames(Flash):
    setattr(FlashChip, _name, None)


if __name__ == "__main__":
    BUILD = sys.argv[1]
    IMAGE = sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
