#!/usr/bin/env bash
# Runs fuzz targets of a fuzz-preset build, one after another.
#
#   scripts/run-fuzz.sh <build dir> <seconds per target> [target...]
#
# Each target starts from its seed corpus and keeps what it finds in
# <build>/fuzz-corpus/<target>/; crashes, leaks and time-outs (10 s for one
# input) go to <build>/crashes/<target>/. Prints executions per second and
# coverage per target; fails when any target found something. The stand-in
# has 64 MiB of accelerator memory unless OPU_STANDIN_MEMORY_MB says otherwise.
set -euo pipefail
build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[ ${#targets[@]} -ne 0 ] || targets=(qxm_verify_load ir_load qxm_model_info tensor_reader image_reader)
# Inference; qxm_infer's march is VRT_FUZZ_MARCH's, else the first seed's that names one.
[ $# -ne 0 ] || targets+=(qxm_infer ir_infer)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# A small stand-in accelerator memory: heap and scratch sizes from mutated
# files are refused at once instead of being filled page by page, which
# keeps a load fast; the refusal path is fuzzed as well.
export OPU_STANDIN_MEMORY_MB=${OPU_STANDIN_MEMORY_MB:-64}

failed=0
for t in "${targets[@]}"; do
  bin="$build/testing/fuzz/fuzz_$t"
  corpus="$build/fuzz-corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  case "$t" in
    qxm_*) dict=qxm ;;
    ir_load) dict=ir ;;
    ir_infer) dict=ir ;;
    tensor_reader) dict=tensor ;;
    image_reader) dict=image ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  log="$build/fuzz-$t.log"
  echo "== $t: $seconds s"
  status=0
  # ir_infer: a caught allocation failure is a refusal, as in a release build.
  asan_options=${ASAN_OPTIONS:-}
  [ "$t" != ir_infer ] || asan_options="${asan_options:+$asan_options:}allocator_may_return_null=1"
  ASAN_OPTIONS=$asan_options "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$crashes/" -dict="$source_dir/testing/fuzz/dict/$dict.dict" \
    "$corpus" "$build/testing/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+[[:space:]]+DONE)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "$t: failed (status $status), see $log and $crashes/"
    failed=1
  fi
done
exit $failed
