#!/usr/bin/env bash
# Shows what the build can do on this machine: the stand-in accelerator and the tool.
set -euo pipefail
build=${1:-build/default}
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -x "$build/platform/opu_driver/opu_standin_info" ]; then
  echo "== stand-in accelerator"
  "$build/platform/opu_driver/opu_standin_info"
fi

tool="$build/tools/vrt_model_exec/vrt_model_exec"
if [ -x "$tool" ]; then
  echo "== vrt_model_exec"
  "$tool" --version
  if [ -x "$root/examples/run-demo.sh" ]; then
    "$root/examples/run-demo.sh" "$build"
  fi
fi
