#!/usr/bin/env python3
"""Writes a firmware pair of a given size for the benchmark's large-image loader.

The bytes come from a fixed generator over the whole byte range, so frame stuffing costs what
it costs on real code; the last byte is chosen so that the check text fits the image. Rerunning
with the same size gives the same files.

Usage: make_image.py SIZE IMAGE_OUT CHECK_OUT   (SIZE a positive multiple of 64)
"""
import os
import sys

BLOCK = 64


def image_bytes(size):
    state = 0x51E1
    out = bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (state >> 16) & 0xFF
    return out


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    size = int(argv[1])
    if size <= 0 or size % BLOCK:
        sys.stderr.write("make_image.py: size must be a positive multiple of %d\n" % BLOCK)
        return 2
    data = image_bytes(size)
    check = (-sum(data)) & 0xFF
    for path, content in ((argv[2], bytes(data)), (argv[3], b"%02X\r\n" % check)):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        # Only a changed file is rewritten, so a reconfigure does not rebuild the loader.
        try:
            with open(path, "rb") as f:
                if f.read() == content:
                    continue
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
