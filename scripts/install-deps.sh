#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and demo need;
# with --fuzz also clang and its libFuzzer runtime (the fuzz preset).
# Idempotent: does nothing when all packages are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config ccache
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libgflags-dev libgoogle-glog-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libsimde-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas0-pthread
)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
