#!/usr/bin/env bash
# The benchmark in one command (see bench/README.md):
#   bench/run.sh [--quick] [--build DIR] [--runs N] [--profile-runs N] [--work DIR] [--baseline DIR]
# Builds ostrand, ferrow and the benchmark programs in DIR (default build/, configured with
# ZEM_BUILD_BENCH=ON), then times them; the tables go to stdout in markdown and to
# DIR/bench-work/results.md, progress to stderr. With --baseline, only the before-and-after
# comparison with the programs of another build folder runs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"
build="$source_dir/build"
forward=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --build=*) build="${1#--build=}"; shift ;;
    -h|--help) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) forward+=("$1"); shift ;;
  esac
done

# Peak memory comes from GNU time; pinning from taskset (util-linux, always there).
if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing the time package" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null 2>&1 ||
    { $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null &&
      $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null; }
fi
for tool in taskset python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing" >&2; exit 1; }
done

cmake -S "$source_dir" -B "$build" -G Ninja -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_programs -j "${ZEM_BENCH_JOBS:-$(nproc)}" >&2

exec python3 "$here/bench.py" --build "$build" --source "$source_dir" "${forward[@]+"${forward[@]}"}"
