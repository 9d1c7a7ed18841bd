#!/bin/sh
# Decodes an archive of recordings with a Slurm job array: task I of N decodes shard I/N, and a
# job that waits for the whole array (afterany) merges the shards' manifests.
#
#   sbatch --array=0-49 [--cpus-per-task=C] tools/slurm/decode-archive.sbatch OUT SOURCE...
#
# Each task runs Tolvane-decode-archive --shard $SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT with
# --jobs $SLURM_CPUS_PER_TASK (when set), found on the PATH or in TOLVANE_BIN (the program, or the
# folder holding it). OUT must be a folder every node sees. Submitting the same command again
# after a cancelled or failed task completes the archive: recordings already in a manifest with
# the same size, time and hash are skipped.
#SBATCH --job-name=tolvane-archive
set -eu

if [ -n "${TOLVANE_BIN:-}" ]; then
    if [ -d "$TOLVANE_BIN" ]; then prog=$TOLVANE_BIN/Tolvane-decode-archive; else prog=$TOLVANE_BIN; fi
else
    prog=$(command -v Tolvane-decode-archive || :)
fi
if [ -z "$prog" ] || [ ! -x "$prog" ]; then
    echo "decode-archive.sbatch: Tolvane-decode-archive is neither on the PATH nor in TOLVANE_BIN" >&2
    exit 2
fi
if [ $# -lt 1 ]; then
    echo "usage: sbatch --array=0-(N-1) decode-archive.sbatch OUT SOURCE..." >&2
    exit 2
fi
out=$1

# The merging job, submitted by the array's first task.
if [ "${TOLVANE_ARCHIVE_MERGE:-}" = 1 ]; then
    exec "$prog" --merge "$out"
fi
if [ $# -lt 2 ]; then
    echo "usage: sbatch --array=0-(N-1) decode-archive.sbatch OUT SOURCE..." >&2
    exit 2
fi
shift

task=${SLURM_ARRAY_TASK_ID:-0}
count=${SLURM_ARRAY_TASK_COUNT:-1}
first=${SLURM_ARRAY_TASK_MIN:-0}
mkdir -p "$out"
if [ -n "${SLURM_ARRAY_JOB_ID:-}" ] && [ "$task" = "$first" ]; then
    # This very script, as Slurm keeps it for the job.
    script=$(scontrol show job "$SLURM_JOB_ID" 2>/dev/null | sed -n 's/^ *Command=//p' | head -n 1)
    [ -n "$script" ] && [ -r "$script" ] || script=$0
    merge=$(TOLVANE_ARCHIVE_MERGE=1 TOLVANE_BIN=$prog sbatch --parsable --export=ALL \
        --job-name=tolvane-archive-merge --dependency="afterany:$SLURM_ARRAY_JOB_ID" \
        --cpus-per-task=1 --output="$out/slurm-merge-%j.out" "$script" "$out")
    echo "decode-archive.sbatch: the merge is job $merge"
fi

set -- --no-progress --shard "$task/$count" --out "$out" "$@"
if [ -n "${SLURM_CPUS_PER_TASK:-}" ]; then set -- --jobs "$SLURM_CPUS_PER_TASK" "$@"; fi
exec "$prog" "$@"
