#!/usr/bin/env python3
"""The three simulators' command lines: the same --help and --version, status 2 and one line
naming the switch on a bad one.

usage: test_command_lines.py DEVSIM CHIPSIM HOSTSIM VERSION
"""

import subprocess
import sys
import unittest

PROGRAMS = {}
VERSION = None


def run(program, args):
    return subprocess.run([PROGRAMS[program]] + args, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)


class CommandLines(unittest.TestCase):
    def test_help_version_and_bad_switches(self):
        # (program, arguments, status, in standard output, in standard error)
        common = [
            (["--help"], 0, "Usage: {p} [OPTIONS]", None),
            (["-h"], 0, "--version", None),
            (["--version"], 0, "{p} {v}\n", None),
            (["--no-such-switch"], 2, None, "{p}: The following argument was not expected: "
                                            "--no-such-switch (see --help)\n"),
            (["--timeout-ms", "-5"], 2, None, '{p}: --timeout-ms: wants a number from 0, not "-5"'),
            (["--timeout-ms"], 2, None, "{p}: --timeout-ms: 1 required N missing"),
        ]
        own = [
            ("qel-devsim", ["--stamp", "2"], 2, None, '--stamp: wants MAJOR.MINOR, not "2"'),
            ("qel-devsim", ["--drop-reply", "0"], 2, None, "--drop-reply: wants a number from 1"),
            ("qel-devsim", ["--tcp-port", "65536"], 2, None, "wants a number from 0 to 65535"),
            ("qel-devsim", ["--help"], 0, "  --stamp MAJOR.MINOR", None),
            ("qel-chipsim", ["--serial", "a/b", "--", "true"], 2, None, "--serial: wants a text"),
            ("qel-chipsim", ["--help"], 0, "  --kernel-driver", None),
            ("qel-hostsim", ["--exit-after", "x"], 2, None, '--exit-after: wants a number'),
        ]
        cases = [(p,) + c for p in PROGRAMS for c in common] + own
        for program, args, status, out, err in cases:
            with self.subTest(program=program, args=args):
                r = run(program, args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if out is not None:
                    self.assertIn(out.format(p=program, v=VERSION), r.stdout)
                if err is not None:
                    self.assertIn(err.format(p=program, v=VERSION), r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertEqual(r.stdout, "")

    def test_the_same_help_layout(self):
        shared = ("  -h,--help", "  --version")
        for program in PROGRAMS:
            with self.subTest(program=program):
                lines = run(program, ["--help"]).stdout.splitlines()
                self.assertIn("Usage: %s [OPTIONS]" % program, lines)
                for start in shared:
                    self.assertTrue(any(l.startswith(start) for l in lines), lines)


def main():
    global VERSION
    for name, path in zip(("qel-devsim", "qel-chipsim", "qel-hostsim"), sys.argv[1:4]):
        PROGRAMS[name] = path
    VERSION = sys.argv[4]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])


if __name__ == "__main__":
    main()
