# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build programs run test test-asan tsan fuzz devstack-up devstack-down \
        cluster-up cluster-down bench bench-cluster soak format clean package

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The two programs alone, without the tests and benchmarks.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target varnholt varnholt-b

devstack-up: deps
	scripts/devstack up

devstack-down:
	scripts/devstack down

# Three Galera nodes, Redis with two replicas under three Sentinels, the instances and HAProxy.
cluster-up: build
	scripts/cluster up

cluster-down:
	scripts/cluster down

# Builds the two programs, starts the local MariaDB and Redis and scripts/mock-peers, writes
# run/config.yaml and runs the service. The npm tools only serve the tests: skipped here.
run: export VARNHOLT_NPM_TOOLS = 0
run: programs devstack-up
	scripts/run $(BUILD)/varnholt

# The suite against the stack just started: the tests take its addresses from
# scripts/devstack. The system tests (label "system": they install and purge Debian packages
# and add a system user) run only with VARNHOLT_SYSTEM_TESTS=1.
CTEST_SYSTEM = $(if $(filter 1,$(VARNHOLT_SYSTEM_TESTS)),,-LE system)
test: build devstack-up
	cd $(BUILD) && env $$($(CURDIR)/scripts/devstack addrs) $(CURDIR)/scripts/ctest-skips \
	  --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_SYSTEM)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DVARNHOLT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The concurrency-heavy suites under ThreadSanitizer (build-tsan/).
tsan: deps
	scripts/tsan

# Every libFuzzer target for FUZZ_SECONDS (60) each, built with clang into build-fuzz/.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

# CORES (4) pins the service, nginx and the ceiling tool alike; BENCH_STRICT=1 fails on a missed
# target (bench/run --strict).
CORES ?= 4
bench: build devstack-up
	bench/run --cores $(CORES) $(BUILD)

# The route mix through the local cluster's HAProxy with 1, 2 and 3 instances (bench/cluster).
bench-cluster: build
	bench/cluster $(BUILD)

# Not in CI: the mix of routes for SOAK_MINUTES (10) at 64 connections, memory growth checked.
SOAK_MINUTES ?= 10
soak: build devstack-up
	bench/soak $(BUILD) $(SOAK_MINUTES)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)

# Debian packages of both programs (cmake/packaging.cmake) into $(BUILD)/packages/.
# VERIFY_BASE and B_VERIFY_BASE compile in each program's real-name base (scheme://host[:port]);
# unset, the build keeps what it had (first time: the placeholders of CMakeLists.txt, which the
# programs warn about at start while no verify_base is configured).
VERIFY_BASE ?=
B_VERIFY_BASE ?=
package: CMAKE_FLAGS += $(if $(VERIFY_BASE),-DVARNHOLT_VERIFY_BASE=$(VERIFY_BASE)) \
                        $(if $(B_VERIFY_BASE),-DVARNHOLT_B_VERIFY_BASE=$(B_VERIFY_BASE))
package: build
	cd $(BUILD) && cpack -G DEB
