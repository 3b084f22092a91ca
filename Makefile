# Front door: every target installs what is missing, configures and builds.
JOBS ?= $(shell nproc)

# ccache: paths relative to the checkout, and the working directory left out
# of the hash (debug info names it), so that another clone of the same commit,
# CI's included, reuses these compilations.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps test demo bench fuzz format format-check clean

all: demo

deps:
	@scripts/install-deps.sh

test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The whole tree cross-built for 64-bit ARM, its tests run under qemu-user,
# then the board configuration compiled to objects (see docs/ARCHITECTURE.md).
.PHONY: test-arm64
test-arm64:
	@scripts/install-deps.sh --arm64
	VRT_ARM64_SYSROOT=$$(scripts/arm64-sysroot.sh) && export VRT_ARM64_SYSROOT && \
	cmake --preset arm64 && \
	cmake --build --preset arm64 -j $(JOBS) && \
	ctest --preset arm64 -j $(JOBS) && \
	cmake --preset arm64-board && \
	cmake --build --preset arm64-board -j $(JOBS)

demo: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	scripts/demo.sh build/default

bench: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	scripts/run-benchmarks.sh build/default

# Every fuzz target for FUZZ_SECONDS each (clang); new crashes are kept
# under build/fuzz/crashes/.
FUZZ_SECONDS ?= 300
fuzz:
	@scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzz_targets -j $(JOBS)
	scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

FORMAT_FILES = $(shell git ls-files '*.h' '*.cc' '*.c' '*.cpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
