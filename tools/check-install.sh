#!/bin/sh
# Installs the build tree into a temporary prefix the way `make install` does and checks that the
# four programs are there without symbol tables, the four manual pages render, and the installed
# receiver finds its picture module: a made recording decoded with --plot gives a PNG.
# Usage: tools/check-install.sh BUILD_DIR [with-plot|without-plot]
set -eu
BUILD=$1
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" --strip >/dev/null
status=0
for p in Tolvane-demod-decode Tolvane-encode-modulate Tolvane-channel Tolvane-decode-archive; do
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
module="$PREFIX/lib/tolvane/tolvane-plot.so"
if [ "${2:-with-plot}" = without-plot ]; then
    : # built without pictures: no module to find
elif [ ! -f "$module" ]; then
    echo "missing picture module $module"; status=1
elif [ -x "$PREFIX/bin/Tolvane-encode-modulate" ]; then
    work="$PREFIX/work"
    mkdir "$work"
    printf 'installed' > "$work/m.bin"
    (cd "$work" && "$PREFIX/bin/Tolvane-encode-modulate" m.bin m.wav >/dev/null 2>&1 &&
        "$PREFIX/bin/Tolvane-demod-decode" -q -o out --plot p.png m.wav >/dev/null 2>"$work/err") || :
    if ! head -c 4 "$work/p.png" 2>/dev/null | grep -q PNG; then
        echo "the installed receiver draws no picture:"; cat "$work/err"; status=1
    fi
fi
if [ $status -eq 0 ]; then
    if [ "${2:-with-plot}" = without-plot ]; then
        echo "installed: 4 stripped programs, 4 manual pages (built without pictures)"
    else
        echo "installed: 4 stripped programs, 4 manual pages, the picture module"
    fi
fi
exit $status
