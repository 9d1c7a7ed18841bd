#!/bin/sh
# Installs the build tree into a temporary prefix the way `make install` does and checks that the
# three programs are there without symbol tables and the three manual pages render.
# Usage: tools/check-install.sh BUILD_DIR
set -eu
BUILD=$1
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" --strip >/dev/null
status=0
for p in Tolvane-demod-decode Tolvane-encode-modulate Tolvane-channel; do
    bin="$PREFIX/bin/$p"
    if [ ! -x "$bin" ]; then echo "missing program $bin"; status=1; continue; fi
    if readelf -S "$bin" | grep -q '\.symtab'; then echo "not stripped: $bin"; status=1; fi
    page="$PREFIX/share/man/man1/$p.1"
    if [ ! -f "$page" ]; then echo "missing manual page $page"; status=1; continue; fi
    if command -v man >/dev/null; then
        out=$(MANWIDTH=80 man -l "$page" 2>&1)
        case "$out" in *"$p"*) ;; *) echo "manual page does not render: $page"; status=1 ;; esac
        case "$out" in *warning*) echo "$out"; status=1 ;; esac
    fi
done
[ $status -eq 0 ] && echo "installed: 3 stripped programs, 3 manual pages"
exit $status
