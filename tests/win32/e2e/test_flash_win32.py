"""End to end under Wine: qel-flash.exe with the stand-in FTD2XX.DLL against the Linux qel-devsim
over TCP, and qel-hostsim.exe on window messages (which reach the program's hidden window).
The device's log is the proof of what reached it; the exit status and the output what the
program said.

usage: test_flash_win32.py --flash EXE --hostsim EXE --dll DLL --devsim PROGRAM --image QEL.bin
                           --prefix WINEPREFIX --wine-run SCRIPT [unittest args]
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

PATHS = None
HANG = 180  # only catches a hang (a Wine start is seconds on a loaded machine)


class Flash(unittest.TestCase):
    def setUp(self):
        # The harness puts its program into its own folder; qel-flash.exe goes beside it.
        paths = argparse.Namespace(**vars(PATHS))
        paths.loader = PATHS.flash
        self.env = winharness.WinEnv(paths, keep=bool(os.environ.get("QEL_E2E_KEEP")))
        self.addCleanup(self.env.close)
        with open(PATHS.image, "rb") as f:
            self.image_sha = hashlib.sha256(f.read()).hexdigest()

    def flash(self, *args):
        """qel-flash.exe to its end: (exit status, stdout, stderr), both decoded as UTF-8."""
        exe = os.path.join(self.env.loader_dir, "qel-flash.exe")
        r = subprocess.run([PATHS.wine_run, exe, *args], env=self.env.env, capture_output=True,
                           timeout=HANG, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def names(self):
        return [r["name"] for r in self.env.device_requests()]

    def test_load_and_info(self):
        self.env.device()
        code, out, err = self.flash("info")
        self.assertEqual(code, 0, err)
        self.assertIn("current version: 1.7", out)
        self.assertTrue(self.env.wait_device_requests(lambda r: any(x["name"] == "reset" for x in r)))
        self.assertEqual(self.names()[-3:], ["read-version", "write-stamp", "reset"])
        code, out, err = self.flash("load", "--json")
        self.assertEqual(code, 0, err)
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len([x for x in lines if x["event"] == "progress"]), 260)
        self.assertEqual((lines[-1]["result"], lines[-1]["new_version"]), ("loaded", "2.10"))
        # The device's Russian texts as UTF-8.
        self.assertIn("ЗАГРУЗКА ЗАВЕРШЕНА", err)
        self.assertTrue(self.env.wait_device_requests(
            lambda r: [x["name"] for x in r].count("reset") == 2))
        s = self.env.stop_device()
        self.assertEqual((s["sha256"], s["stamp"]), (self.image_sha, "2.10"))

    def test_large_copydata_from_a_stranger(self):
        """Another program sends the hidden window a 2 MiB WM_COPYDATA during the load (under
        Wine the read of it fails): the load goes on to its end."""
        e = self.env
        e.device()
        stranger = e.stranger("--title", "qel-flash", "--then-ms", "1000", "copydata",
                              str(2 * 1024 * 1024))
        code, out, err = self.flash("load")
        self.assertEqual(code, 0, err)
        print(e.wait_acted(stranger), "; failed reads said:",
              err.count("reading a message failed"), file=sys.stderr)
        self.assertTrue(self.env.wait_device_requests(lambda r: any(x["name"] == "reset" for x in r)))
        s = e.stop_device()
        self.assertEqual((s["sha256"], s["stamp"]), (self.image_sha, "2.10"))

    def test_exit_statuses(self):
        cases = [
            ("no device", None, [], 3),
            ("silent device", ["--never-reply"], [], 4),
            ("writes refused", ["--write-reply-byte", "7"], [], 5),
            ("wrong check value", ["--wrong-check"], [], 6),
            # Replies: the version read, 260 blocks, the check, the stamp; then the read-back.
            ("no read-back", ["--drop-reply", "264"], [], 7),
            ("bad switch", None, ["--bogus"], 2),
        ]
        for what, switches, extra, status in cases:
            with self.subTest(what):
                self.env.env.pop("QEL_USB_TCP", None)
                if switches is not None:
                    self.env.device(*switches)
                code, _, err = self.flash(*(extra or ["load"]))
                self.assertEqual(code, status, err)
                if switches is not None:
                    self.env.stop_device()

    def test_driver_problems(self):
        """Without a usable FTD2XX.DLL beside it qel-flash says which problem it is, once, and
        finds no device."""
        dll = os.path.join(self.env.loader_dir, "FTD2XX.DLL")
        missing, wrong = "is not installed", "not a 32-bit library"
        cases = [
            ("of the wrong kind", lambda: winharness.write_64bit_dll(dll), wrong, missing),
            ("missing", lambda: os.remove(dll), missing, wrong),
        ]
        for what, make, said, unsaid in cases:
            with self.subTest(what):
                make()
                code, _, err = self.flash("load")
                self.assertEqual(code, 3, err)
                self.assertEqual(err.count(said), 1, err)
                self.assertNotIn(unsaid, err)

    def devices(self, *serials):
        """One qel-devsim a serial, each on its own TCP port; the stand-in lists them all."""
        entries = []
        for serial in serials:
            log = os.path.join(self.env.dir, "device-%s.log" % serial)
            p = winharness.Proc("devsim-" + serial, [PATHS.devsim, "--tcp-port", "0", "--log", log],
                                self.env.env, os.path.join(self.env.dir, "devsim-%s.out" % serial))
            self.env.procs.append(p)
            port = self.env._wait_line(p, "READY ", 30).rsplit(":", 1)[1]
            entries.append("%s:QEL USB Interface@%s" % (port, serial))
            self.logs[serial] = log
        self.env.env["QEL_USB_TCP"] = ";".join(entries)

    def writes(self, serial):
        return [r for r in winharness.read_jsonl(self.logs[serial]) if r.get("name") == "write-block"]

    def test_list_serial_and_all(self):
        self.logs = {}
        self.devices("A1", "B2", "C3")
        code, out, err = self.flash("list", "--json")
        self.assertEqual(code, 0, err)
        listed = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([(d["serial"], d["state"]) for d in listed[:-1]],
                         [("A1", "free"), ("B2", "free"), ("C3", "free")])
        code, out, err = self.flash("load", "--serial", "B2")
        self.assertEqual(code, 0, err)
        self.assertEqual([len(self.writes(s)) for s in ("A1", "B2", "C3")], [0, 260, 0])
        code, _, err = self.flash("load", "--serial", "Z9")
        self.assertEqual(code, 3, err)
        self.assertIn("no device with serial Z9", err)
        code, out, err = self.flash("load", "--all")
        self.assertEqual(code, 0, err)
        for s, old in (("A1", "1.7"), ("B2", "2.10"), ("C3", "1.7")):
            self.assertRegex(out, r"(?m)^%s\s+loaded\s+%s\s+2\.10\s" % (s, old.replace(".", r"\.")))
        self.assertEqual([len(self.writes(s)) for s in ("A1", "B2", "C3")], [260, 520, 260])

    def test_host_road(self):
        e = self.env
        e.device()
        e.host("--hold-device")
        code, out, err = self.flash("load")
        self.assertEqual(code, 0, err)
        self.assertIn("loaded: 2.7 -> 2.10", out)
        texts = [m["text"] for m in e.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B000", "03B001", "03B001"])
        self.assertEqual(self.names().count("write-block"), 260)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    for name in ("flash", "hostsim", "stranger", "dll", "devsim", "image", "prefix", "wine_run"):
        ap.add_argument("--" + name.replace("_", "-"), required=True)
    PATHS, rest = ap.parse_known_args()
    PATHS.press = None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
