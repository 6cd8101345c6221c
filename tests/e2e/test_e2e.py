"""End to end: qel-loader, qel-devsim and qel-hostsim as real processes, each test on a private
session bus, a private X server and a private virtual USB bus. The device's log is the proof of
what reached it; the loader's UI trace shows what the operator saw.

usage: test_e2e.py BUILD_DIR IMAGE_FILE [unittest args, e.g. E2E.test_no_device]
"""

import hashlib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = None
IMAGE = None

DONE = "ЗАГРУЗКА ЗАВЕРШЕНА"
NO_DEVICE = "НЕТ УСТРОЙСТВА"
NO_LINK = "НЕТ СВЯЗИ"
CRC_ERROR = "Ошибка CRC"
NO_LINK_AFTER = "Нет связи"
FAILURE_TEXTS = {CRC_ERROR, NO_LINK_AFTER}


def addr(req):
    p = bytes.fromhex(req["payload"])
    return p[2] | (p[3] << 8)


class E2E(unittest.TestCase):
    """The table. The Windows build runs the same rows under Wine (tests/win32/e2e), through an
    environment with the same verbs (device, host, start_loader, click, press_enter_on_box,
    close_box_of_window, the trace and the logs) and its bounds stretched by SLOW."""
    ROAD = "socket"
    SLOW = 1  # how many times longer every bound is (Wine starts programs slowly)

    def make_env(self, keep=None):
        if keep is None:
            keep = bool(os.environ.get("QEL_E2E_KEEP"))
        return harness.Env(BUILD, keep=keep, road=self.ROAD)

    def bound(self, seconds):
        return seconds * self.SLOW

    def setUp(self):
        self.env = self.make_env()
        self.addCleanup(self.env.close)
        with open(IMAGE, "rb") as f:
            self.image = f.read()
        self.image_sha = hashlib.sha256(self.image).hexdigest()

    # ---- helpers ----
    def names(self):
        return [r["name"] for r in self.env.device_requests()]

    def named(self, name):
        return [r for r in self.env.device_requests() if r["name"] == name]

    def wait_ready(self, version):
        e = self.env
        e.wait_trace(lambda x: x.get("ctl") == "Button1" and x.get("visible") is True,
                     self.bound(10), "the load button")
        self.assertEqual(e.label("Label5"), version)

    def wait_status(self, timeout=30):
        e = self.env
        return e.wait_trace(lambda x: x.get("ctl") == "Label8" and x.get("text", "").strip(),
                            self.bound(timeout), "a status text")["text"]

    def answer_boxes(self, until, timeout=60):
        """Answers every message box with Enter, as an operator would, until until() holds."""
        e = self.env
        answered = 0
        deadline = time.time() + self.bound(timeout)
        while time.time() < deadline:
            if until():
                return answered
            opened = [b for b in e.trace() if "box" in b]
            closed = [b for b in e.trace() if "box_closed" in b]
            if len(opened) > len(closed):
                e.press_enter_on_box()
                answered += 1
                t = time.time()
                while len([b for b in e.trace() if "box_closed" in b]) == len(closed):
                    if time.time() - t > self.bound(10):
                        raise harness.Failure("the box did not close on Enter")
                    time.sleep(0.05)
            time.sleep(0.05)
        raise harness.Failure("timed out answering boxes")

    def box_texts(self):
        return [b["box"] for b in self.env.boxes()]

    def wait_logged(self, name, count=1):
        """Until the device's log holds count requests of that name (bounded)."""
        ok = self.env.wait_device_requests(
            lambda reqs: sum(1 for r in reqs if r["name"] == name) >= count)
        self.assertTrue(ok, "the device never logged %d %s: %s" % (count, name, self.names()))

    def assert_full_load(self):
        # The reset gets no reply: the device must have read it before it is stopped.
        self.wait_logged("reset")
        summary = self.env.stop_device()
        writes = self.named("write-block")
        self.assertEqual([addr(w) for w in writes], [64 * k for k in range(260)])
        self.assertEqual(self.named("read-check")[0]["payload"], "0101ff4000")
        self.assertEqual(self.named("write-stamp")[-1]["payload"], "0303fd00020a55")
        tail = self.names()[-4:]
        self.assertEqual(tail, ["read-check", "write-stamp", "read-version", "reset"])
        self.assertEqual(summary["sha256"], self.image_sha)
        self.assertEqual(summary["stamp"], "2.10")
        self.assertEqual(summary["resets"], 1)

    # ---- the own road ----
    def test_own_road_good_device(self):
        e = self.env
        e.device()
        e.start_loader()
        self.wait_ready("1.7")
        self.assertEqual(e.label("Label7"), "2.10")
        e.click("Button1")
        self.assertEqual(self.wait_status(60), DONE)
        done_at = [x for x in e.trace() if x.get("text") == DONE][0]["t_ms"]
        self.assertEqual(e.wait_loader_exit(self.bound(30)), 0)
        closed_at = [x for x in e.trace() if x.get("form") == "destroyed"][0]["t_ms"]
        # The window closes itself about two seconds after the load.
        self.assertGreaterEqual(closed_at - done_at, 1900)
        self.assertLess(closed_at - done_at, 10000)
        positions = [x["position"] for x in e.trace() if x.get("ctl") == "ProgressBar1" and "position" in x]
        self.assertEqual(max(positions), 259)
        self.assertEqual(e.label("Label5"), "2.10")
        self.assertEqual(e.boxes(), [])
        self.assert_full_load()

    def test_no_device(self):
        e = self.env
        e.start_loader()
        self.assertEqual(self.wait_status(10), NO_DEVICE)
        self.assertNotEqual(e.visible("Button1"), True)
        self.assertTrue(e.visible("Button2"))
        e.click("Button2")
        self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)

    def test_device_that_never_replies(self):
        e = self.env
        e.device("--never-reply")
        e.start_loader()
        self.assertEqual(self.wait_status(10), NO_LINK)
        self.assertNotEqual(e.visible("Button1"), True)
        e.close_box_of_window()
        self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)

    def test_write_replies_with_another_first_byte(self):
        e = self.env
        e.device("--write-reply-byte", "3")
        e.start_loader()
        self.wait_ready("1.7")
        e.click("Button1")
        e.wait_trace(lambda x: x.get("box") == "Error Write", self.bound(30), "Error Write")
        self.assertEqual(self.box_texts(), ["Error Write"])
        self.assertEqual([addr(w) for w in self.named("write-block")], [0, 0, 0, 0])
        self.answer_boxes(lambda: len([b for b in e.trace() if "box_closed" in b]) == 1)
        self.assertTrue(e.visible("ProgressBar1"))
        e.close_box_of_window()
        self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)
        self.assertEqual(self.named("reset"), [])

    def test_device_silent_during_the_load(self):
        e = self.env
        # The first reply (the version read) comes; nothing after it.
        e.device("--silent-after-reply", "1")
        e.start_loader()
        self.wait_ready("1.7")
        e.click("Button1")
        self.answer_boxes(lambda: any(b.get("box") == "Error Write" for b in e.boxes()), 60)
        self.assertEqual(self.box_texts(), ["Time out"] * 4 + ["Error Write"])
        self.assertTrue(e.visible("ProgressBar1"))
        self.wait_logged("write-block", 4)  # the last one got no reply
        self.assertEqual(len(self.named("write-block")), 4)

    def test_wrong_check_value(self):
        e = self.env
        e.device("--wrong-check")
        e.start_loader()
        self.wait_ready("1.7")
        e.click("Button1")
        self.assertEqual(self.wait_status(60), CRC_ERROR)
        time.sleep(2.5)
        self.assertTrue(e.loader.alive())  # the window stays
        self.assertEqual(self.named("write-stamp"), [])
        self.assertEqual(self.named("reset"), [])
        e.close_box_of_window()
        self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)

    def test_failed_read_back(self):
        e = self.env
        # Replies: the version read, 260 blocks, the check, the stamp; the 264th is the read-back.
        e.device("--drop-reply", "264")
        e.start_loader()
        self.wait_ready("1.7")
        e.click("Button1")
        e.wait_trace(lambda x: x.get("text") == NO_LINK_AFTER, self.bound(60), NO_LINK_AFTER)
        self.assertEqual(self.named("reset"), [])
        summary = e.stop_device()
        self.assertEqual(summary["sha256"], self.image_sha)

    def test_closing_before_a_load_writes_the_stamp_back(self):
        e = self.env
        e.device()
        e.start_loader()
        self.wait_ready("1.7")
        before = len(self.names())
        e.click("Button2")
        self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)
        self.wait_logged("reset")
        self.assertEqual(self.names()[before:], ["read-version", "write-stamp", "reset"])
        self.assertEqual(self.named("write-stamp")[0]["payload"], "0303fd00010755")

    def test_closing_with_the_device_silent_to_the_version_read(self):
        e = self.env
        e.device("--drop-reply", "2")
        e.start_loader()
        self.wait_ready("1.7")
        e.click("Button2")
        self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)
        self.wait_logged("reset")
        self.assertEqual(self.named("write-stamp"), [])
        self.assertEqual(self.names()[-1], "reset")

    def test_closing_within_the_first_half_second(self):
        # The close must reach the loader before its half-second timer starts the own road; the
        # trace's origin and time.monotonic() are the same clock.
        def one_round(e):
            e.host("--never-answer")
            e.device()
            e.start_loader()
            e.close_box_of_window()
            sent_us = time.monotonic() * 1e6
            self.assertEqual(e.wait_loader_exit(self.bound(10)), 0)
            start_us = [x for x in e.trace() if x.get("trace") == "start"][0]["steady_us"]
            return sent_us - start_us < 250e3

        self.in_time(one_round, "the close never went out within 250 ms of the loader's start")
        self.expect_no_load_and_no_hand_back()

    def in_time(self, one_round, why):
        """Runs one_round(env), which says whether the round's timing held, until it did. A
        round that this machine let run late (a loaded machine; the window's start, the trace
        and the window search take their time) says nothing and is run again in a fresh world,
        ten rounds at most; then the test is skipped with `why`."""
        for attempt in range(10):
            if attempt:
                self.env.close()
                self.env = self.make_env(keep=self.env.keep)
                self.addCleanup(self.env.close)
            if one_round(self.env):
                return
        self.skipTest(why)

    def expect_no_load_and_no_hand_back(self):
        self.assertEqual(self.names(), [])
        copies = [m for m in self.env.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(copies, [])  # no host known: the hand-back reached nobody

    # ---- faults mid-load: complete with the image, or a failure text; never a false success ----
    def run_fault(self, *device_args):
        e = self.env
        e.device(*device_args)
        e.start_loader()
        self.wait_ready("1.7")
        e.click("Button1")

        def ended():
            t = [x for x in e.trace() if x.get("ctl") == "Label8" and "text" in x]
            texts = {x["text"] for x in t}
            return (not e.loader.alive()) or bool(texts & FAILURE_TEXTS) or any(
                b.get("box") == "Error Write" for b in e.boxes())

        self.answer_boxes(ended, 90)
        if e.loader.alive():
            time.sleep(2.5)
        summary = e.stop_device()
        status = [x["text"] for x in e.trace() if x.get("ctl") == "Label8" and "text" in x]
        if DONE in status:
            self.assertEqual(summary["sha256"], self.image_sha, "success shown, image not there")
        return status, summary

    def test_fault_late_reply(self):
        self.run_fault("--late-reply", "40")

    def test_fault_dropped_reply(self):
        # One "Time out", then the block again: the load completes.
        status, summary = self.run_fault("--drop-reply", "60")
        self.assertIn(DONE, status)

    def test_fault_corrupted_frame(self):
        status, summary = self.run_fault("--corrupt-reply", "80")
        self.assertIn(DONE, status)

    def test_fault_unplug_and_plug_back(self):
        status, summary = self.run_fault("--unplug-after-blocks", "100", "--replug-after-ms", "300")
        self.assertIn(DONE, status)

    # ---- the host road ----
    def test_host_road(self):
        e = self.env
        e.device()
        e.host("--hold-device")
        e.start_loader()
        self.wait_ready("2.7")
        e.click("Button1")
        self.assertEqual(self.wait_status(60), DONE)
        self.assertEqual(e.wait_loader_exit(self.bound(30)), 0)
        self.assert_full_load()
        texts = [m["text"] for m in e.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual(texts, ["02B1", "03B000", "03B001", "03B001"])
        # The loader could open the device only because the host let it go at "03B000".
        self.assertEqual(self.names()[0], "opening")
        # Both hand-backs reach the host only after the read-back reached the device.
        copies = [m for m in e.host_messages() if m.get("msg") == "WM_COPYDATA"]
        readback = self.named("read-version")[-1]["epoch_ms"]
        for m in copies[2:]:
            self.assertGreaterEqual(m["t_ms"], readback)

    def test_late_host_answer_after_the_own_road(self):
        e = self.env
        e.device()
        e.host("--answer-after-ms", "1500")
        e.start_loader()
        e.wait_trace(lambda x: x.get("ctl") == "Label5" and x.get("text") == "1.7",
                     self.bound(10), "own road")
        e.wait_trace(lambda x: x.get("ctl") == "Label5" and x.get("text") == "2.7",
                     self.bound(10), "host's version")
        e.click("Button1")
        self.assertEqual(self.wait_status(60), DONE)
        self.assertEqual(e.wait_loader_exit(self.bound(30)), 0)
        self.assert_full_load()

    def test_closing_during_a_load(self):
        e = self.env
        e.device()
        e.host()
        e.start_loader()
        self.wait_ready("2.7")
        e.click("Button1")
        e.wait_trace(lambda x: x.get("ctl") == "ProgressBar1" and x.get("position", 0) >= 50,
                     self.bound(30), "the load under way")
        e.close_box_of_window()
        self.assertEqual(self.wait_status(60), DONE)
        self.assertEqual(e.wait_loader_exit(self.bound(30)), 0)
        self.assert_full_load()
        copies = [m for m in e.host_messages() if m.get("msg") == "WM_COPYDATA"]
        self.assertEqual([m["text"] for m in copies], ["02B1", "03B000", "03B001", "03B001"])
        # The close came mid-load, yet no hand-back reached the host before the read-back.
        readback = self.named("read-version")[-1]["epoch_ms"]
        for m in copies[2:]:
            self.assertGreaterEqual(m["t_ms"], readback)


class E2EChip(E2E):
    """The same scenarios through the real libusb against the emulated FT232R. On top of each
    one's own checks: the loader made no line setting on the chip (baud rate, data
    characteristics, flow control, modem control, latency timer, bitmode)."""

    ROAD = "chip"

    def setUp(self):
        super().setUp()
        self.addCleanup(self.assert_no_line_settings)

    def assert_no_line_settings(self):
        settings = [c for c in self.env.chip_controls() if c.get("line_setting")]
        self.assertEqual(settings, [], "line settings reached the chip")

    def test_own_road_good_device(self):
        super().test_own_road_good_device()
        # The loader opened the chip and reset it; the chip's own figures came with the summary.
        names = [c.get("name") for c in self.env.chip_controls()]
        self.assertIn("reset", names)
        self.assertGreater(self.env.chip_stats["exchanges"], 260)


if __name__ == "__main__":
    BUILD = sys.argv[1]
    IMAGE = sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
