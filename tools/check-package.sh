#!/bin/sh
# Installs the build tree into a temporary prefix and builds the example program against the
# installed library three ways: CMake's find_package(Tolvane) with the shared and with the static
# library, and pkg-config. Each decodes a recording made by the transmitter and must give the file
# back intact. Usage: tools/check-package.sh BUILD_DIR SOURCE_DIR
set -eu
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
work="$PREFIX/work"
mkdir "$work"
cd "$work"
printf 'built against the installed library\n' >m.bin
"$BUILD/Tolvane-encode-modulate" m.bin m.wav >/dev/null 2>&1
# The example's CMake build must not see this source tree's own files.
cmake -S "$SRC/examples" -B ex -DCMAKE_PREFIX_PATH="$PREFIX" >ex.log 2>&1 || { cat ex.log; exit 1; }
cmake --build ex >>ex.log 2>&1 || { cat ex.log; exit 1; }
pcdir=$(dirname "$(find "$PREFIX" -name tolvane.pc | head -n 1)")
libdir=$(dirname "$pcdir")
# shellcheck disable=SC2046
c++ -std=c++20 "$SRC/examples/decode_recording.cpp" -o pc \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs tolvane)
status=0
for prog in ex/decode_recording ex/decode_recording_static pc; do
    out="out-$(basename "$prog")"
    mkdir "$out"
    if ! LD_LIBRARY_PATH="$libdir" "./$prog" m.wav "$out" >"$out.json" 2>"$out.err"; then
        echo "$prog: exit $?"; cat "$out.err"; status=1; continue
    fi
    if ! cmp -s "$out/m.bin" m.bin; then echo "$prog: the file did not come back"; status=1; fi
    if ! grep -q '"result": "intact"' "$out.json"; then echo "$prog: no intact summary"; status=1; fi
done
[ $status -eq 0 ] && echo "the installed library: find_package (shared, static) and pkg-config builds decode"
exit $status
