# Front door: every target installs what is missing, configures and builds.
JOBS ?= $(shell nproc)

.PHONY: all deps test demo bench format format-check clean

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

FORMAT_FILES = $(shell git ls-files '*.h' '*.cc' '*.c' '*.cpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
