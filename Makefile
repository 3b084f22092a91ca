# Front door: every target installs what is missing, configures and builds.
JOBS ?= $(shell nproc)

.PHONY: all deps test demo bench fuzz format format-check clean

all: demo

deps:
	@scripts/install-deps.sh

test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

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
