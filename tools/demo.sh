#!/bin/sh
# Demo: send a short text through the whole chain (transmitter, simulated channel, receiver)
# and say whether it came back unchanged. Usage: tools/demo.sh BUILD_DIR
set -e
BUILD=$(cd "${1:-build}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
MSG="$SRC/tools/demo-message.txt"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

echo "== Transmitter: mode 1"
"$BUILD/Tolvane-encode-modulate" --mode 1 --name demo-message.txt "$MSG" "$TMP/sent.wav"
echo "== Channel: --offset 37 --clock 1.002 --snr 18 --seed 1"
"$BUILD/Tolvane-channel" --offset 37 --clock 1.002 --snr 18 --seed 1 "$TMP/sent.wav" "$TMP/received.wav"
echo "== Receiver (in a temporary directory)"
mkdir "$TMP/rx"
cd "$TMP/rx"
set +e
"$BUILD/Tolvane-demod-decode" ../received.wav
rc=$?
set -e
echo "== Receiver exit value: $rc"
if [ -f demo-message.txt ] && cmp -s demo-message.txt "$MSG"; then
    echo "== The recovered file demo-message.txt equals the original."
    exit 0
fi
echo "== The recovered file does NOT equal the original."
exit 1
