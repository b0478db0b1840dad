#!/bin/bash
# roedp-batch in a Slurm allocation: the events run as job steps (srun) on the allocated
# nodes, as many at once on each node as the job has CPUs there; the batch directory is on
# the shared file system. Submit with
#
#   sbatch --nodes=N --cpus-per-task=C [sbatch options] roedp-batch.sbatch OUTPUT_DIR LIST \
#     [roedp-batch options]
#
# LIST holds the ti files, one per line, as absolute paths on the shared file system.
# ROEDP_BATCH: the roedp-batch to run (default: roedp-batch on PATH); ROEDP_TRANSPORT=ssh
# runs the events over ssh instead of srun. As a job array (sbatch --array=1-3 ...) each task
# takes its share of LIST into OUTPUT_DIR/task-ID; merge them afterwards with
#   roedp-batch --merge --output OUTPUT_DIR OUTPUT_DIR/task-*
# SIGTERM (scancel, a requeue, a node failure, the time limit) is passed on to roedp-batch,
# and the job ends only when it has written its summary. Shortly before the time limit
# (--signal) the batch stops the same way and requeues the job. A requeued job goes on where
# the last run stopped (--resume), and runs every event that did not end.
#SBATCH --job-name=roedp-batch
#SBATCH --ntasks-per-node=1
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --signal=B:USR1@120
set -u
if [ $# -lt 2 ]; then
  echo "usage: sbatch [options] roedp-batch.sbatch OUTPUT_DIR LIST [roedp-batch options]" >&2
  exit 2
fi
out=$1
list=$2
shift 2
share=()
if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
  out="$out/task-$SLURM_ARRAY_TASK_ID"
  share=(--share "$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1))/$SLURM_ARRAY_TASK_COUNT")
fi
echo "job $SLURM_JOB_ID, run $((${SLURM_RESTART_COUNT:-0} + 1)), on $SLURM_JOB_NODELIST" >&2

batch_pid=""
near_limit=""
stop_batch() { [ -z "$batch_pid" ] || kill -TERM "$batch_pid" 2>/dev/null; }
trap 'stop_batch' TERM INT
trap 'near_limit=1; stop_batch' USR1
"${ROEDP_BATCH:-roedp-batch}" --output "$out" --resume --slurm="${ROEDP_TRANSPORT:-srun}" \
  --files-from "$list" "${share[@]}" "$@" &
batch_pid=$!
# A trapped signal ends the wait: wait again until roedp-batch has ended.
while :; do
  wait "$batch_pid"
  st=$?
  kill -0 "$batch_pid" 2>/dev/null || break
done
if [ -n "$near_limit" ]; then
  echo "job $SLURM_JOB_ID: near its time limit; requeued, it goes on with --resume" >&2
  scontrol requeue "$SLURM_JOB_ID" ||
    echo "job $SLURM_JOB_ID: could not requeue; submit it again to go on" >&2
fi
exit "$st"
