#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and demo need.
# Idempotent: does nothing when all packages are present.
#   --fuzz   also clang and its libFuzzer runtime (the fuzz preset).
#   --arm64  also the host tools of the 64-bit ARM cross build: the cross
#            compiler, the user-mode emulator and the sysroot builder. The
#            target's libraries live in an extracted sysroot
#            (scripts/arm64-sysroot.sh), never as a foreign dpkg architecture.
set -euo pipefail

arm64=0
fuzz=0
for arg in "$@"; do
  case "$arg" in
    --arm64) arm64=1 ;;
    --fuzz) fuzz=1 ;;
    *)
      echo "usage: $0 [--arm64] [--fuzz]" >&2
      exit 2
      ;;
  esac
done

packages=(
  cmake ninja-build g++ make pkg-config ccache
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libgflags-dev libgoogle-glog-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libsimde-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas0-pthread
)
if [ "$arm64" -eq 1 ]; then
  packages+=(g++-aarch64-linux-gnu qemu-user mmdebstrap)
fi
if [ "$fuzz" -eq 1 ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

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
