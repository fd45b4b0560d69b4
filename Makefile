# Front door: every target installs what it needs first, so a fresh clone works with one command.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
SHARED_DIR ?= build-shared
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
WERROR ?= $(if $(CI),ON,OFF)
PREFIX ?= /usr/local

.PHONY: deps configure build test install install-check demo bench sanitize fuzz clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Installs the static build and a shared one (in SHARED_DIR) into temporary prefixes, and builds
# and runs tests/consumer against each installed package alone.
install-check: build
	cmake -S . -B $(SHARED_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
	  -DVELORA_BUILD_TESTS=OFF -DVELORA_BUILD_BENCH=OFF -DVELORA_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(SHARED_DIR) -j $(JOBS)
	python3 scripts/annotate_exports.py --check
	bash scripts/install-check.sh $(BUILD_DIR) $(SHARED_DIR)

# The identity run writes the graph its job names (examples/data/output/identity_graph.csv), which
# the profile configuration reads: edit the job and the profiles follow.
demo: build
	$(BUILD_DIR)/examples/link_csv examples/data/link_job.yml
	$(BUILD_DIR)/examples/compile_profiles examples/data/profiles --source-type csv --target-type csv \
	  --output-dir $(BUILD_DIR)/profiles

# Runs every benchmark, both examples on the large sample with a 1 GB memory cap and the profile
# compiler on its 1M-profile inputs at 1 GB and 512 MB, then rewrites bench/RESULTS.md.
bench: build
	python3 scripts/bench_report.py $(BUILD_DIR)

sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELORA_SANITIZE=ON \
	  -DVELORA_BUILD_BENCH=OFF -DVELORA_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# libFuzzer needs clang; the fuzz build has its own directory and instruments the library too.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_FUZZ=ON \
	  -DVELORA_BUILD_TESTS=OFF -DVELORA_BUILD_BENCH=OFF -DVELORA_BUILD_EXAMPLES=OFF \
	  -DVELORA_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(SHARED_DIR)
