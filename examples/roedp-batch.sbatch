#!/bin/bash
# roedp-batch in a Slurm allocation: the events run over ssh on the allocated nodes, the
# batch directory on the shared file system. Submit with
#
#   sbatch --nodes=N --cpus-per-task=C [sbatch options] roedp-batch.sbatch OUTPUT_DIR LIST \
#     [roedp-batch options]
#
# C events run at once on each node (without --cpus-per-task: one per core). LIST holds
# the ti files, one per line; give absolute paths on the shared file system. ROEDP_BATCH:
# the roedp-batch to run (default: roedp-batch on PATH). A requeued job (scontrol requeue,
# a node failure) goes on where the last run stopped (--resume).
#SBATCH --job-name=roedp-batch
#SBATCH --ntasks-per-node=1
#SBATCH --requeue
#SBATCH --open-mode=append
set -eu
if [ $# -lt 2 ]; then
  echo "usage: sbatch [options] roedp-batch.sbatch OUTPUT_DIR LIST [roedp-batch options]" >&2
  exit 2
fi
out=$1
list=$2
shift 2
# One line per node, C/name (GNU parallel's sshlogin format; without C parallel asks the
# node for its number of cores).
nodes=$(mktemp)
trap 'rm -f -- "$nodes"' EXIT
scontrol show hostnames "$SLURM_JOB_NODELIST" |
  sed "s|^|${SLURM_CPUS_PER_TASK:+$SLURM_CPUS_PER_TASK/}|" >"$nodes"
echo "job $SLURM_JOB_ID, run $((${SLURM_RESTART_COUNT:-0} + 1)), on $(paste -sd ' ' "$nodes")" >&2
"${ROEDP_BATCH:-roedp-batch}" --output "$out" --resume --sshloginfile "$nodes" \
  --files-from "$list" --timeout 1h "$@"
