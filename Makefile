# Drives the CMake presets; see README.md.
.PHONY: all setup build test check-asan check-tsan demo bench fuzz deb clean

# Parallel build jobs; the number of CPUs unless given (make JOBS=4 test).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export CTEST_PARALLEL_LEVEL := $(JOBS)

all: build

# Installs what is missing (apt-get); make test and make demo run it first.
setup:
	@scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default

# The workflow's output is filtered to the steps, messages, progress, tests
# that did not pass and the summary (scripts/quiet-tests.py).
test: setup
	python3 scripts/quiet-tests.py cmake --workflow --preset default

check-asan:
	cmake --workflow --preset asan

# The thread tests (library mutex, threads stress) under ThreadSanitizer.
check-tsan:
	cmake --workflow --preset tsan

# Builds quietly (the build's output is kept in build/demo-build.log and
# shown only when it fails), then runs the demo.
demo: setup
	@mkdir -p build
	@{ cmake --preset default && cmake --build --preset default; } > build/demo-build.log 2>&1 \
	  || { cat build/demo-build.log; echo "make demo: the build failed (build/demo-build.log)" >&2; exit 1; }
	@./examples/demo.sh build/default

# Builds the benchmarks; prints first one table of the figures docs/performance.md
# quotes (in pairs: medians, the range of the pairs, the load), then the full
# tables (about 9 minutes).
bench: setup
	cmake --preset bench
	cmake --build --preset bench
	python3 bench/quoted_bench.py build/bench
	python3 bench/run_bench.py build/bench
	python3 bench/msg_bench.py build/bench
	python3 bench/syslog_bench.py build/bench
	python3 bench/bindings_bench.py build/bench
	python3 bench/integrity_bench.py build/bench
	python3 bench/fleet_bench.py build/bench
	build/bench/bench/trelbench_sync

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS over
# its seed corpus in fuzz/corpus (new inputs go to build/fuzz/work, crashes
# to build/fuzz/artifacts).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = open_read append syslog flip kmsg
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/work/$$t build/fuzz/artifacts/$$t || exit 1; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$$t/ \
	    build/fuzz/work/$$t fuzz/corpus/$$t || exit 1; \
	done

# Debian packages (libtrel1, libtrel-dev, trel-tools, python3-trel) in
# build/deb, built with debhelper from a copy of the tree and checked with
# lintian.
deb: setup
	JOBS=$(JOBS) scripts/make_deb.sh build/deb

clean:
	rm -rf build
