#!/usr/bin/env python3
"""Writes the embedded firmware pair: image/QEL.bin and image/QEL.chk.

The image stands in for the device's application firmware: a Cortex-M style vector table and
Thumb-like code words first, then erased flash (0xFF) up to 260 blocks of 64 bytes. It is
generated deterministically so that rerunning this script reproduces the committed files
byte for byte. Invariants the loader and the device rely on:
  - 16,640 bytes, of which exactly 12,628 are 0xFF (the code part holds no 0xFF);
  - the bytes sum to 0xFC modulo 256, so the check text "04" makes (sum + check) % 256 == 0.

Usage: make_image.py [output-dir]   (default: the image/ folder beside this script)
"""
import os
import struct
import sys

BLOCK = 64
BLOCKS = 260
SIZE = BLOCK * BLOCKS          # 16,640
ERASED = 12_628                # bytes of 0xFF at the end
CODE = SIZE - ERASED           # 4,012 bytes of code, none of them 0xFF
CHECK = 0x04
TARGET_SUM = (-CHECK) & 0xFF   # 0xFC


class Lcg:
    """Small fixed generator, so the output never depends on Python's random module."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state >> 8

    def pick(self, items):
        return items[self.next() % len(items)]


def vector_table():
    # Initial stack pointer, then reset and fault handlers (odd: Thumb), then interrupts.
    words = [0x20002000, 0x00000101, 0x00000135, 0x00000139]
    words += [0] * 7                      # reserved
    words += [0x0000013D, 0, 0, 0x00000141, 0x00000145]
    words += [0x00000149 + 4 * i for i in range(32)]
    return b"".join(struct.pack("<I", w) for w in words)


def thumb_word(rng):
    """One 16-bit instruction-like word drawn from a few common encodings."""
    rd, rn, rm = rng.next() % 8, rng.next() % 8, rng.next() % 8
    imm8 = rng.next() % 0xFE
    kind = rng.next() % 10
    if kind == 0:
        return 0x2000 | (rd << 8) | imm8                 # MOVS rd, #imm8
    if kind == 1:
        return 0x1800 | (rm << 6) | (rn << 3) | rd       # ADDS rd, rn, rm
    if kind == 2:
        return 0x6800 | ((imm8 % 32) << 6) | (rn << 3) | rd  # LDR rd, [rn, #imm]
    if kind == 3:
        return 0x6000 | ((imm8 % 32) << 6) | (rn << 3) | rd  # STR rd, [rn, #imm]
    if kind == 4:
        return 0x4800 | (rd << 8) | (imm8 % 64)          # LDR rd, [pc, #imm]
    if kind == 5:
        return 0x2800 | (rd << 8) | imm8                 # CMP rd, #imm8
    if kind == 6:
        return 0xD000 | (rng.next() % 14 << 8) | imm8    # Bcond
    if kind == 7:
        return 0x4000 | (rm << 3) | rd                   # ANDS rd, rm
    if kind == 8:
        return 0xB500 | (rng.next() % 0xF0)              # PUSH {..., lr}
    return 0x4770                                        # BX lr


def code_part():
    rng = Lcg(0x5145_4C00)
    out = bytearray(vector_table())
    while len(out) < CODE - 2:
        out += struct.pack("<H", thumb_word(rng))
    # Two final bytes settle the sum; neither may be 0xFF (erased flash starts after them).
    need = (TARGET_SUM - (sum(out) + ERASED * 0xFF)) & 0xFF
    a = 0x70
    b = (need - a) & 0xFF
    if b == 0xFF:
        a, b = 0x71, 0xFE
    out += bytes([a, b])
    assert len(out) == CODE and 0xFF not in out
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "image")
    image = code_part() + b"\xFF" * ERASED
    assert len(image) == SIZE
    assert image.count(0xFF) == ERASED
    assert sum(image) % 256 == TARGET_SUM
    assert (sum(image) + CHECK) % 256 == 0
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "QEL.bin"), "wb") as f:
        f.write(image)
    with open(os.path.join(outdir, "QEL.chk"), "wb") as f:
        f.write(b"%02X\r\n" % CHECK)


if __name__ == "__main__":
    main()
