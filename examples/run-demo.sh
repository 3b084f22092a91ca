#!/usr/bin/env bash
# Runs the three modes of vrt_model_exec on the example models of a build:
#   examples/run-demo.sh [build directory]
# Each command is printed before it runs; the first failure ends the demo.
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
export PATH="$build/tools/vrt_model_exec:$PATH"

# The commands run in a scratch directory (the tool writes its dumps into the
# working directory) that sees the build's example files as examples/.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
ln -s "$build/examples" examples

run() {
  printf '\n$ %s\n' "$*"
  "$@"
}

echo "== model_info: both example files in one packed model"
run vrt_model_exec model_info --model_file=examples/accel_only.qxm,examples/hybrid_colour.ir

echo
echo "== infer: the hybrid model classifies a red image on the CPU"
run vrt_model_exec infer --model_file=examples/hybrid_colour.ir \
  --input_file=examples/red.png,examples/data.bin --enable_cls_post_process 2>&1 | tee infer.log
id=$(sed -n 's/.*class result: \[id\]\([0-9][0-9]*\).*/\1/p' infer.log | tail -n 1)
if [ -z "$id" ]; then
  echo "demo: no class result in the output" >&2
  exit 1
fi
echo "top-1: $(sed -n "$((id + 1))p" examples/labels.txt)"
if [ "$id" != 0 ]; then
  echo "demo: the red image was classified as class $id, not 0 (red)" >&2
  exit 1
fi

echo
echo "== infer: the compiled model alone, inputs and outputs dumped as text"
echo "   (the stand-in accelerator runs no instruction: its output is the stand-in's fill)"
run vrt_model_exec infer --model_file=examples/accel_only.qxm --input_file=examples/data.bin \
  --enable_dump --dump_format=txt --dump_txt_axis=3
run ls model_infer_*
run cat model_infer_output_0.txt

echo
echo "== perf: 200 frames of the hybrid model on two threads, with a profile"
run vrt_model_exec perf --model_file=examples/hybrid_colour.ir --frame_count=200 --thread_num=2 \
  --profile_path="$scratch"
run cat "$scratch/profiler.log"

echo
