"""Bad host input against the real loader: floods, huge and empty texts, texts with and without a
terminating zero or with one inside, spoofed senders and answers from many connections. The
loader must stay responsive and take a version only from the host it recorded (the sender of
the first answer, as the bus names it).

Each hostile party is its own private connection to the test's session bus, driven from this
one thread: the GLib main context is iterated while the test waits, so the loader's calls to
us are answered at once.

usage: test_badhost.py BUILD_DIR IMAGE_FILE [unittest args]   (needs python3-dbus)
"""

import hashlib
import os
import signal
import subprocess
import sys
import time
import unittest

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

IFACE = "org.qel.WindowMessages1"
DONE = "ЗАГРУЗКА ЗАВЕРШЕНА"
BUILD = None
IMAGE = None

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


def pumped(cond, timeout):
    """Runs the bus connections until cond() holds; False at the bound."""
    ctx = GLib.MainContext.default()
    deadline = time.time() + timeout
    while time.time() < deadline:
        while ctx.iteration(False):
            pass
        if cond():
            return True
        time.sleep(0.005)
    return False


def pump(cond, timeout, what):
    """Runs the bus connections until cond() holds; Failure at the bound."""
    if not pumped(cond, timeout):
        raise harness.Failure("timed out waiting for " + what)


class Party(dbus.service.Object):
    """One connection on the bus with the host's object; records the texts sent to it."""

    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address)
        self.name = self.conn.get_unique_name()
        self.texts = []
        self.stall = False  # never returns from WM_COPYDATA
        self.stalled = []
        self.loader = None
        self.pending = 0
        self.errors = []
        dbus.service.Object.__init__(self, self.conn, "/org/qel/WindowMessages1")

    @dbus.service.method(IFACE, in_signature="suay", out_signature="i",
                         async_callbacks=("ok", "err"))
    def WM_COPYDATA(self, wParam, dwData, data, ok, err):
        self.texts.append(bytes(data).split(b"\0", 1)[0].decode("ascii", "replace"))
        if self.stall:
            self.stalled.append(ok)  # the call stays unanswered
        else:
            ok(0)

    def listen_for_loader(self):
        def on_request(wParam, lParam):
            self.loader = str(wParam)
        self.conn.add_signal_receiver(on_request, "WM_QEL_Request", IFACE, path="/org/qel/WindowMessages1")

    def answer(self, loader, claimed=None):
        msg = dbus.lowlevel.MethodCallMessage(loader, "/org/qel/WindowMessages1", IFACE, "WM_QEL_Answer")
        msg.append(claimed or self.name, dbus.Int32(0), signature="si")
        msg.set_no_reply(True)
        self.conn.send_message(msg)

    def send(self, loader, data, claimed=None):
        """WM_COPYDATA to the loader, without waiting; pending counts calls not yet returned."""
        self.pending += 1

        def done(*_):
            self.pending -= 1

        def failed(e):
            self.pending -= 1
            self.errors.append(str(e))

        self.conn.call_async(loader, "/org/qel/WindowMessages1", IFACE, "WM_COPYDATA", "suay",
                             (claimed or self.name, dbus.UInt32(0), dbus.ByteArray(data)),
                             done, failed, timeout=60)

    def close(self):
        self.remove_from_connection()
        self.conn.close()


class BadHost(unittest.TestCase):
    def setUp(self):
        self.env = harness.Env(BUILD, keep=bool(os.environ.get("QEL_E2E_KEEP")))
        self.addCleanup(self.env.close)
        self.parties = []
        self.addCleanup(lambda: [p.close() for p in self.parties])
        self.address = self.env.env["DBUS_SESSION_BUS_ADDRESS"]

    def party(self):
        p = Party(self.address)
        self.parties.append(p)
        return p

    def versions(self):
        return [x["text"] for x in self.env.trace() if x.get("ctl") == "Label5" and "text" in x]

    def wait_version(self, text, timeout=10):
        pump(lambda: self.versions()[-1:] == [text], timeout, "Label5 " + text)

    def settle(self, parties, timeout=60):
        pump(lambda: all(p.pending == 0 for p in parties), timeout, "the loader to take every call")
        for p in parties:
            self.assertEqual(p.errors, [], "a call to the loader failed")

    def start(self, host):
        """The loader, with host answering its broadcast at once."""
        host.listen_for_loader()
        self.env.start_loader()
        pump(lambda: host.loader is not None, 10, "the broadcast")
        host.answer(host.loader)
        pump(lambda: "02B1" in host.texts, 10, "the version query")
        return host.loader

    def wait_exit(self, timeout):
        """The loader's exit code; the bus is served meanwhile (its hand-back reaches us)."""
        pump(lambda: not self.env.loader.alive(), timeout, "the loader to end")
        return self.env.wait_loader_exit(1)

    def assert_cancel_closes(self):
        self.env.wait_trace(lambda x: x.get("ctl") == "Button2" and x.get("visible") is True, 10,
                            "the cancel button")
        self.env.click("Button2")
        self.assertEqual(self.wait_exit(10), 0)

    def written_blocks(self):
        return sum(1 for r in self.env.device_requests() if r.get("name") == "write-block")

    def open_boxes(self):
        trace = self.env.trace()
        return sum(1 for b in trace if "box" in b) - sum(1 for b in trace if "box_closed" in b)

    def most_boxes_open(self):
        most = n = 0
        for x in self.env.trace():
            n += 1 if "box" in x else -1 if "box_closed" in x else 0
            most = max(most, n)
        return most

    # ---- the tests ----
    def test_texts_of_every_shape(self):
        """Only a version reply from the recorded host changes Label5; the transport carries
        bytes, so the text ends at the first zero or at cbData."""
        host = self.party()
        loader = self.start(host)
        big = 64 * 1024
        # (data, what the loader shows: a version, a box, or None for nothing)
        cases = [
            (b"", None),
            (b"04AF0207", "2.7"),                        # no terminating zero, as the rules say
            (b"04AF0A0B\0", "10.11"),                    # with one
            (b"\x0004AF0C0D", None),                     # zero first: an empty text
            (b"04AF\x000C0D", "box:'$' is not a valid integer value."),  # text is "04AF"
            (b"04AF0102\0" + b"\xff" * big, "1.2"),      # 64 KiB after the zero
            (b"04AF0304" + b"Z" * (big - 8), "3.4"),     # 64 KiB text: past char 8 ignored
            (b"A" * big, None),                          # 64 KiB, no AF in place
            (b"\0" * big, None),                         # 64 KiB of zeros
            (b"\xff\xfeAF0506", "5.6"),                  # bytes, not ASCII, before AF
            (b"04af0708", None),                         # lower-case af is not a reply
            (b"04AFZZ09", "box:'$ZZ' is not a valid integer value."),
            (b"04AF0E0F" + b"\0" * (2 * 1024 * 1024), "14.15"),  # 2 MiB
            (b"04AF0B0C", "11.12"),
        ]
        shown, boxes = [], []
        for data, want in cases:
            # Counted before the send: the loader may show the box before send() returns.
            n = len(self.env.boxes())
            host.send(loader, data)
            if want and want.startswith("box:"):
                pump(lambda: len(self.env.boxes()) > n, 10, "the error box")
                boxes.append(want[4:])
                self.env.press_enter_on_box()
            self.settle([host])
            if want and not want.startswith("box:"):
                shown.append(want)
        # Label5: "X.X", then exactly the versions above, in order.
        self.assertEqual(self.versions()[1:], shown)
        self.assertEqual([b["box"] for b in self.env.boxes()], boxes)
        self.assert_cancel_closes()

    def test_flood_then_a_load_under_a_flood(self):
        """Thousands of texts from the host, before and during a load: the loader keeps up,
        shows nothing for them, and the load completes."""
        self.env.device()
        host = self.party()
        loader = self.start(host)
        host.send(loader, b"04AF0207")
        self.settle([host])
        self.wait_version("2.7")
        junk = [b"", b"02B1", b"04af0909", b"0000", b"\0\0\0", b"FFFFFFFF" * 8, b"\x01" * 4096]
        t = time.time()
        for i in range(5000):
            host.send(loader, junk[i % len(junk)])
        self.settle([host], 120)
        flood_s = time.time() - t
        self.assertEqual(self.versions()[-1], "2.7")
        self.assertEqual(self.env.boxes(), [])
        # Still responsive: the next real reply shows at once.
        host.send(loader, b"04AF0209")
        self.settle([host])
        self.wait_version("2.9")
        self.env.click("Button1")
        pump(lambda: "03B000" in host.texts, 10, "the hand-over")
        sent = 0
        while self.env.loader.alive() and DONE not in [
                x.get("text") for x in self.env.trace() if x.get("ctl") == "Label8"]:
            for _ in range(20):
                host.send(loader, junk[sent % len(junk)])
                sent += 1
            pump(lambda: host.pending < 40, 60, "the loader to keep up during the load")
            # The hand-back first, then the trace: a hand-back seen must follow the load's end.
            if "03B001" in host.texts:
                self.assertIn(DONE, [x.get("text") for x in self.env.trace()],
                              "hand-back during the load")
            if sent > 100000:
                self.fail("the load did not end")
        self.assertEqual(self.wait_exit(30), 0)
        self.settle([host], 120)
        summary = self.env.stop_device()
        with open(IMAGE, "rb") as f:
            self.assertEqual(summary["sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(summary["stamp"], "2.10")
        self.assertEqual(host.texts, ["02B1", "03B000", "03B001", "03B001"])
        print("flood: 5000 texts in %.2fs; %d more during the load" % (flood_s, sent))

    def test_spoofed_sender(self):
        """A connection that never answered claims the host's handle: ignored, before and after
        the host answered. The host is who answered, as the bus names it, whatever handle its
        answer claims; the spoofer's later answer, claiming the host's handle, is ignored too."""
        host = self.party()
        spoof = self.party()
        host.listen_for_loader()
        self.env.start_loader()
        pump(lambda: host.loader is not None, 10, "the broadcast")
        loader = host.loader
        spoof.send(loader, b"04AF0909", claimed=host.name)  # before anyone answered
        self.settle([spoof])
        host.answer(loader, claimed=spoof.name)
        pump(lambda: "02B1" in host.texts, 10, "the version query")
        spoof.send(loader, b"04AF0808", claimed=host.name)
        self.settle([spoof])
        host.send(loader, b"04AF0207")
        self.settle([host])
        spoof.send(loader, b"04AF0707", claimed=host.name)
        self.settle([spoof])
        self.wait_version("2.7")
        self.assertEqual(self.versions()[1:], ["2.7"])
        # Its text comes after its answer on the same connection: once the text is taken, the
        # answer has been seen.
        spoof.answer(loader, claimed=host.name)
        spoof.send(loader, b"04AF0606")
        self.settle([spoof])
        self.assert_cancel_closes()
        self.assertEqual(self.versions()[1:], ["2.7"])
        self.assertEqual(host.texts, ["02B1", "03B001"])
        self.assertEqual(spoof.texts, [])

    def test_answers_from_many_connections(self):
        """50 connections: their replies before any answer are ignored and the own road goes
        on; then the first answers (late, it still counts) and is the host; each of the others
        answering after it is never asked, its reply is ignored, and it gets no hand-back. The
        host answering again is asked again."""
        self.env.device()
        crowd = [self.party() for _ in range(50)]
        crowd[0].listen_for_loader()
        self.env.start_loader()
        pump(lambda: crowd[0].loader is not None, 10, "the broadcast")
        loader = crowd[0].loader
        for i, p in enumerate(crowd):
            p.send(loader, b"04AF09%02X" % i)
        self.settle(crowd)
        self.wait_version("1.7")  # the own road: the device's own version
        host = crowd[0]
        host.answer(loader)
        pump(lambda: "02B1" in host.texts, 10, "the query to the first to answer")
        host.send(loader, b"04AF0100")
        self.settle([host])
        self.wait_version("1.0")
        for p in crowd[1:]:
            # The reply follows the answer on its connection: taken after it.
            p.answer(loader)
            p.send(loader, b"04AF6363")
        self.settle(crowd)
        host.answer(loader)
        pump(lambda: host.texts.count("02B1") == 2, 10, "the host asked again")
        self.assertEqual(self.versions(), ["X.X", "1.7", "1.0"])
        self.assert_cancel_closes()
        self.assertEqual(host.texts, ["02B1", "02B1", "03B001"])
        for p in crowd[1:]:
            self.assertEqual(p.texts, [])


# Hostile hosts and hostile ends of a run. Each row: the device (None: none), whether the host
# stalls, what the host and the world do (act), and what must hold: the exit code, the most
# boxes ever open at once, whether the load completes, a text on standard error. Every row
# also checks that the host gets its hand-back and that the loader ends within the bound.
HOSTILE = [
    # A stream of malformed version replies while the conversion-error box shows.
    dict(name="malformed_stream_under_a_box", device=None, stall=False, act="stream",
         exit=0, boxes=1, load=False),
    # A malformed reply in the middle of a load, its box answered only after 1.5 s: the reply
    # that came meanwhile is taken (no "Time out", the load completes).
    dict(name="malformed_reply_mid_load_answered_slowly", device=[], stall=False,
         act="slow_box_mid_load", exit=0, boxes=1, load=True),
    # A host that never returns from WM_COPYDATA answers ten times, then SIGTERM.
    dict(name="stalled_host_ten_answers_then_sigterm", device=None, stall=True,
         act="answers_then_sigterm", exit=0, boxes=0, load=False),
    # "Time out" open and a conversion-error box inside it, then SIGTERM.
    dict(name="two_boxes_then_sigterm", device=["--silent-after-reply", "40"], stall=False,
         act="two_boxes_then_sigterm", exit=0, boxes=2, load=False),
    # SIGHUP in the middle of a load: handled as SIGTERM, the load runs on to its end.
    dict(name="sighup_mid_load", device=[], stall=False, act="sighup_mid_load", exit=0,
         boxes=0, load=True),
    # The ready window destroyed from outside.
    dict(name="window_destroyed_when_ready", device=None, stall=False, act="windowclose",
         exit=0, boxes=0, load=False),
    # The display lost in the middle of a load.
    dict(name="display_lost_mid_load", device=[], stall=False, act="kill_x_mid_load", exit=1,
         boxes=0, load=False, stderr="the connection to the display was lost"),
]
BOUND_S = 40  # generous: catches a loader that does not end


class Hostile(BadHost):
    """The table above, one private world per row."""

    def run_row(self, row):
        e = self.env
        if row["device"] is not None:
            e.device(*row["device"])
        host = self.party()
        host.stall = row["stall"]
        loader = self.start(host)
        if not row["stall"] and row["act"] != "stream":
            host.send(loader, b"04AF0207")
            self.settle([host])
            self.wait_version("2.7")
        act = row["act"]
        if act.endswith("mid_load") or act == "two_boxes_then_sigterm":
            e.click("Button1")
            pump(lambda: "03B000" in host.texts, 10, "the hand-over")
            if act != "two_boxes_then_sigterm":
                pump(lambda: self.written_blocks() >= 100, 60, "block 100")
        t = time.time()
        if act == "stream":
            host.send(loader, b"04AFZZ07")
            pump(lambda: self.open_boxes() == 1, 10, "the error box")
            for i in range(500):
                host.send(loader, b"04AFY%03d" % i)
            # All taken, but the first: its call returns when the operator closes its box.
            pump(lambda: host.pending == 1, 60, "the loader to take the stream")
            self.assertEqual(self.open_boxes(), 1)
            e.press_enter_on_box()
            pump(lambda: self.open_boxes() == 0, 10, "the box to close")
            self.settle([host])
            e.click("Button2")
        elif act == "slow_box_mid_load":
            host.send(loader, b"04AFZZ07")
            pump(lambda: self.open_boxes() == 1, 10, "the error box")
            time.sleep(1.5)
            e.press_enter_on_box()
        elif act == "answers_then_sigterm":
            for _ in range(9):
                host.answer(loader)
            pump(lambda: host.texts.count("02B1") >= 2, 10, "a second query")
            t = time.time()
            os.kill(e.loader.p.pid, signal.SIGTERM)
        elif act == "two_boxes_then_sigterm":
            pump(lambda: self.open_boxes() == 1, 20, "the Time out box")
            host.send(loader, b"04AFZZ07")
            pump(lambda: self.open_boxes() == 2, 10, "the second box")
            t = time.time()
            os.kill(e.loader.p.pid, signal.SIGTERM)
        elif act == "sighup_mid_load":
            os.kill(e.loader.p.pid, signal.SIGHUP)
        elif act == "windowclose":
            subprocess.run(["xdotool", "windowclose", e.wid], env=e.env, check=True)
        elif act == "kill_x_mid_load":
            e._x.kill()
        code = self.wait_exit(BOUND_S)
        took = time.time() - t
        print("%s: ended %.1f s after the act, exit %s" % (row["name"], took, code))
        if not row["stall"]:
            self.settle([host], 30)
        self.assertEqual(code, row["exit"])
        self.assertLessEqual(self.most_boxes_open(), row["boxes"])
        # Once the sends' budget is spent the hand-back goes out unwaited and the loader ends
        # at once: it may still be on its way through the bus when the end was seen.
        pumped(lambda: "03B001" in host.texts, 10)
        self.assertIn("03B001", host.texts, "no hand-back")
        if "stderr" in row:
            self.assertIn(row["stderr"], e.loader.output())
        if row["device"] is not None:
            summary = e.stop_device()
            done = DONE in [x.get("text") for x in e.trace() if x.get("ctl") == "Label8"]
            with open(IMAGE, "rb") as f:
                holds = summary["sha256"] == hashlib.sha256(f.read()).hexdigest()
            if done:
                self.assertTrue(holds, "success shown, image not in the device")
            if row["load"]:
                self.assertTrue(done and holds and summary["stamp"] == "2.10")
                self.assertEqual([b["box"] for b in e.boxes()],
                                 [] if row["boxes"] == 0 else
                                 ["'$ZZ' is not a valid integer value."])

    def test_hostile_cases(self):
        only = os.environ.get("QEL_HOSTILE_ONLY")
        for row in HOSTILE:
            if only and row["name"] != only:
                continue
            with self.subTest(row["name"]):
                self.env.close()
                self.env = harness.Env(BUILD, keep=bool(os.environ.get("QEL_E2E_KEEP")))
                self.address = self.env.env["DBUS_SESSION_BUS_ADDRESS"]
                try:
                    self.run_row(row)
                finally:
                    for p in self.parties:
                        p.close()
                    self.parties = []
                    self.env.close()


if __name__ == "__main__":
    BUILD = sys.argv[1]
    IMAGE = sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
