#!/bin/sh
# Demo: until the transmitter is built, decode a recording that holds no transmission.
set -e
BUILD=${1:-build}
RX="$(cd "$BUILD" && pwd)/Tolvane-demod-decode"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
cd "$TMP"
head -c 200044 /dev/zero > silence.wav
set +e
"$RX" silence.wav
echo "exit value: $?"
