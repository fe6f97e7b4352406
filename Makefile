# The two commands a newcomer needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/install-deps.sh).

JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build test run demo bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build build -j $(JOBS)

test: deps
	@bash scripts/test.sh

run: build
	@bash scripts/run.sh

demo: build
	@bash scripts/demo.sh

bench: deps
	@bash scripts/bench.sh

fuzz: deps
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
