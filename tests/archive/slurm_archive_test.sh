#!/bin/sh
# The archive on a real Slurm cluster: a private one-node cluster decodes an archive of 26 own
# recordings (single, two transmissions, damaged, junk, not audio) as an array of 4 tasks, one
# task is cancelled while it runs, the same command is submitted again, and the merged manifest
# is checked against what was sent. Exit value 77 (skipped) when no cluster can be started here.
#   slurm_archive_test.sh ARCHIVE_BIN TX_BIN SBATCH_SCRIPT
set -u
ARCHIVE_BIN=$1
TX_BIN=$2
SCRIPT=$3
HERE=$(cd "$(dirname "$0")" && pwd)
W=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-slurm.XXXXXX")
chmod 755 "$W"
. "$HERE/slurm_cluster.sh"
finish() {
    cluster_stop 2>/dev/null
    rm -rf "$W"
}
trap finish EXIT
fail() {
    echo "FAILED: $*"
    for f in "$W"/out/slurm-*.out "$W"/cluster/log/slurmctld.log; do
        [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done
    exit 1
}

cluster_start "$W/cluster" 4
rc=$?
[ $rc -eq 0 ] || exit $rc

# The archive and what it holds (truth.json), made with our transmitter.
python3 - "$TX_BIN" "$W" <<'PY' || fail "could not make the archive"
import json, os, random, struct, subprocess, sys
tx, w = sys.argv[1], sys.argv[2]
rec = os.path.join(w, "rec")
truth = {}
def wav(data):
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 11025, 22050, 2, 16) + b"data" +
            struct.pack("<I", len(data)) + data)
def send(name, body, mode):
    src, out = os.path.join(w, "in.bin"), os.path.join(w, "tx.wav")
    open(src, "wb").write(body)
    subprocess.run([tx, "--mode", str(mode), "--name", name, "--no-progress", "--overwrite", src, out],
                   check=True, stderr=subprocess.DEVNULL)
    return open(out, "rb").read()[44:]
def put(rel, data, files, result):
    p = os.path.join(rec, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").write(data)
    truth[rel] = {"files": {k: v.hex() for k, v in files.items()}, "result": result}
r = random.Random(7)
for i in range(20):
    body = bytes(r.getrandbits(8) for _ in range(3000 + 200 * i))
    put("night%d/rec%02d.wav" % (i % 3, i), wav(send("f%02d.bin" % i, body, i % 4)),
        {"f%02d.bin" % i: body}, "intact")
for i in range(2):
    a = bytes(r.getrandbits(8) for _ in range(2000))
    b = bytes(r.getrandbits(8) for _ in range(1500))
    put("pairs/pair%d.wav" % i, wav(send("a%d.bin" % i, a, 0) + bytes(22050) + send("b%d.bin" % i, b, 1)),
        {"a%d.bin" % i: a, "b%d.bin" % i: b}, "intact")
for i in range(2):
    body = bytes(r.getrandbits(8) for _ in range(2500))
    s = bytearray(send("d%d.bin" % i, body, 0))
    mid = len(s) // 4 * 2
    s[mid:mid + 12000] = bytes(12000)
    put("hurt/damaged%d.wav" % i, wav(bytes(s)), {"d%d.bin" % i: body}, "damaged")
put("junk.wav", wav(bytes(r.getrandbits(8) for _ in range(200000))), {}, "failed")
put("notes/not-audio.wav", b"a page of notes, not a recording\n" * 50, {}, "failed")
open(os.path.join(rec, "notes", "readme.txt"), "w").write("left out\n")
json.dump(truth, open(os.path.join(w, "truth.json"), "w"))
# How many recordings each of the 4 shards holds (the first 8 bytes of the path's SHA-256).
import hashlib
for t in range(4):
    n = sum(1 for p in truth if int.from_bytes(hashlib.sha256(p.encode()).digest()[:8], "big") % 4 == t)
    open(os.path.join(w, "shard%d" % t), "w").write(str(n))
PY

OUT=$W/out
mkdir -p "$OUT"
export TOLVANE_BIN=$ARCHIVE_BIN
# The tasks write to the shared folder; each decode one thread.
submit() {
    (cd "$W" && sbatch --parsable --array=0-3 --cpus-per-task=1 --output="$OUT/slurm-%A_%a.out" \
        "$SCRIPT" "$OUT" "$W/rec")
}
wait_idle() { # until no job is left
    i=0
    while [ -n "$(squeue -h -o %i 2>/dev/null)" ]; do
        sleep 0.5
        i=$((i + 1))
        [ $i -lt 1200 ] || fail "jobs still queued after 10 minutes: $(squeue -h)"
    done
}

job=$(submit) || fail "sbatch refused the array"
# Cancel one task once it has decoded a recording and has two more to do at least.
victim=""
i=0
while [ -z "$victim" ] && [ $i -lt 600 ]; do
    for t in 0 1 2 3; do
        m=$OUT/manifest/$t-of-4.jsonl
        state=$(squeue -h -j "${job}_$t" -o %T 2>/dev/null)
        have=$(cat "$m" 2>/dev/null | wc -l)
        if [ "$state" = RUNNING ] && [ "$have" -ge 1 ] && [ "$have" -le $(($(cat "$W/shard$t") - 2)) ]; then
            victim=$t
            break
        fi
    done
    [ -n "$victim" ] || sleep 0.05
    i=$((i + 1))
done
[ -n "$victim" ] || fail "no task was seen running"
scancel "${job}_$victim" || fail "scancel failed"
wait_idle
lines_after_cancel=$(cat "$OUT"/manifest/*.jsonl | wc -l)
echo "cancelled task $victim of job $job; $lines_after_cancel recordings listed"
[ "$(wc -l <"$OUT/manifest/$victim-of-4.jsonl")" -lt "$(cat "$W/shard$victim")" ] ||
    fail "the cancelled task had finished its shard before it was cancelled"
# The cancelled task's shard is not in the merged manifest yet.
[ -f "$OUT/manifest.jsonl" ] || fail "the first merge left no manifest.jsonl"

job2=$(submit) || fail "sbatch refused the second array"
wait_idle
grep -q "already in the manifest" "$OUT/slurm-${job2}_0.out" || fail "the second run's output has no summary"

python3 - "$W" <<'PY' || fail "the merged manifest does not match the archive"
import hashlib, json, os, sys
w = sys.argv[1]
truth = json.load(open(os.path.join(w, "truth.json")))
lines = [json.loads(l) for l in open(os.path.join(w, "out", "manifest.jsonl"))]
paths = [l["path"] for l in lines]
assert paths == sorted(paths) and len(set(paths)) == len(paths), "paths sorted, each once"
assert set(paths) == set(truth), set(paths) ^ set(truth)
skipped = 0
for l in lines:
    t = truth[l["path"]]
    assert l["result"] == t["result"], (l["path"], l["result"])
    names = {f["name"]: f for f in l["files"]}
    for name, sent in t["files"].items():
        sent = bytes.fromhex(sent)
        got = open(os.path.join(w, "out", "files", l["path"], name), "rb").read()
        f = names[name]
        assert f["sha256"] == hashlib.sha256(got).hexdigest()
        if t["result"] == "intact":
            assert got == sent and f["intact"] and not f["damaged_ranges"], (l["path"], name)
        else:
            assert not f["intact"] and f["damaged_ranges"], (l["path"], name)
            bad = set()
            for r in f["damaged_ranges"]:
                bad.update(range(r["first"], r["last"] + 1))
            assert len(got) == len(sent)
            assert all(got[i] == sent[i] for i in range(len(got)) if i not in bad), (l["path"], name)
            assert any(got[i] != sent[i] for i in bad), (l["path"], name)
print("merged manifest: %d recordings, as sent" % len(lines))
PY
# Each recording was decoded once: nothing listed twice across the shards' manifests.
dups=$(cat "$OUT"/manifest/*.jsonl | python3 -c 'import sys, json, collections
c = collections.Counter(json.loads(l)["path"] for l in sys.stdin)
print(" ".join(p for p, n in c.items() if n > 1))')
[ -z "$dups" ] || fail "listed twice: $dups"
echo "ok"
