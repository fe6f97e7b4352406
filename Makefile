# The two commands a newcomer needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/install-deps.sh); only
# `make test` (and `make fuzz`) the packages that the tests alone use.

JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

# What `make run`, `make demo` and `make package` need, and nothing more:
# no test or benchmark is built for them.
RUN_TARGETS := ferrowick ferrowick-localnet
DEMO_TARGETS := $(RUN_TARGETS) ferrowick-gwsim ferrowick-frame
PACKAGE_TARGETS := $(DEMO_TARGETS)

.PHONY: deps test-deps configure build test run demo package bench fuzz clean

deps:
	@echo "==> Checking the Debian packages the build needs"
	@bash scripts/install-deps.sh

test-deps:
	@echo "==> Checking the Debian packages the build and the tests need"
	@bash scripts/install-deps.sh --test

configure: deps
	@echo "==> Configuring build/ ($(BUILD_TYPE))"
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

test: test-deps
	@bash scripts/test.sh

run: configure
	@echo "==> Building $(RUN_TARGETS) ($(JOBS) jobs; a few minutes on a fresh clone, seconds after)"
	@cmake --build build -j $(JOBS) --target $(RUN_TARGETS)
	@bash scripts/run.sh

demo: configure
	@echo "==> Building $(DEMO_TARGETS)"
	@cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	@bash scripts/demo.sh

# build/ferrowick_<version>_<arch>.deb
package: configure
	@echo "==> Building $(PACKAGE_TARGETS)"
	@cmake --build build -j $(JOBS) --target $(PACKAGE_TARGETS)
	@echo "==> Packaging (CPack, DEB)"
	@cd build && cpack -G DEB

bench: deps
	@bash scripts/bench.sh

fuzz: test-deps
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
