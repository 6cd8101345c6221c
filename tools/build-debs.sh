#!/usr/bin/env bash
# Builds the Debian packages (qel-loader, qel-loader-sim) with dpkg-buildpackage from a copy of
# the source tree, so the build's own files and the .debs (which dpkg-buildpackage writes next
# to the tree it builds) stay inside OUT-DIR.
# usage: tools/build-debs.sh OUT-DIR [JOBS]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 OUT-DIR [JOBS]" >&2; exit 2; }
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$(mkdir -p "$1" && cd "$1" && pwd)"
JOBS="${2:-$(nproc 2>/dev/null || echo 2)}"
VERSION="$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version)"
TREE="$OUT/qel-loader-$VERSION"

rm -rf "$TREE"
rm -f "$OUT"/qel-loader*_"$VERSION"_*.deb "$OUT"/qel-loader_"$VERSION"_*.{buildinfo,changes}
mkdir -p "$TREE"
# The files of the checkout as they are now (changes not yet committed included), without
# build trees; outside a checkout, everything but the build trees.
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$SRC" ls-files -z --cached --others --exclude-standard |
    tar -C "$SRC" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$TREE" -xf -
else
  tar -C "$SRC" --exclude='./build*' -cf - . | tar -C "$TREE" -xf -
fi

cd "$TREE"
DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc
rm -rf "$TREE"
ls "$OUT"/qel-loader*_"$VERSION"_*.deb
