# The two commands of the README:
#   make run   installs what is missing, builds and starts oxlet
#   make test  installs what is missing, builds both builds and runs every test
JOBS ?= $(shell nproc)
# Warnings fail the build in CI (.ci/run sets CI=true), not in a user's build.
WERROR := $(if $(filter true 1,$(CI)),ON,OFF)
CMAKE_GEN := -G Ninja -DOXLET_WERROR=$(WERROR)

.PHONY: run install package test test-tsan test-stress bench setup build build-asan build-tsan format clean fuzz ci-extras

setup:
	@bash scripts/setup.sh && bash scripts/setup-node.sh

build: setup
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: setup
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOXLET_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)

test: build build-asan
	@cd build && ctest --output-on-failure -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The concurrent parts (runtime, process supervision, archive writer and its
# channel, file server, registries and commands) under ThreadSanitizer; CI runs
# it after make test. Reports stop the test; tests/tsan.supp lists what is
# suppressed, each entry with its reason.
build-tsan: setup
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXLET_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)

# The thread-name test is left out: ThreadSanitizer runs a thread of its own,
# named after the program.
test-tsan: build-tsan
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) -E '^Harness\.TheProcessKeepsItsNameAndThreadsTheirRoles$$'

# Before submitting: every test of both builds three times over while two busy
# loops load the CPUs (STRESS_REPEAT=N for more). Not part of make test.
test-stress: build build-asan
	@bash scripts/test-stress.sh

run: build
	@if [ ! -x binaries/frpc ]; then \
		echo "oxlet: no frpc next to the app: put the frpc program (the frp client) at binaries/frpc and run make again; tunnels and shares fail until then" >&2; fi
	@exec build/oxlet

# make install [PREFIX=/usr/local] [DESTDIR=]: the app and frpc side by side in
# $(PREFIX)/lib/oxlet (frpc is found beside the executable), a link in
# $(PREFIX)/bin, and a menu entry with its icon (the install rules in
# packaging/CMakeLists.txt).
PREFIX ?= /usr/local
install: setup
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS) --target oxlet
	@if [ ! -x binaries/frpc ]; then \
		echo "oxlet: binaries/frpc is missing; put frpc at $(PREFIX)/lib/oxlet/frpc for tunnels and shares" >&2; fi
	@cmake --install build --prefix $(PREFIX)

# make package: build/oxlet_<version>_<arch>.deb, installing to /usr, with
# frpc beside the app when binaries/frpc exists; without it,
# build/oxlet_<version>_<arch>-no-frpc.deb and a warning.
package: setup
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS) --target oxlet
	@if [ ! -x binaries/frpc ]; then \
		echo "oxlet: WARNING: binaries/frpc is missing; the package carries no frpc and its file name ends in -no-frpc.deb" >&2; fi
	@cd build && cpack -G DEB

bench: build
	@bash bench/run

fuzz: setup
	@bash fuzz/run.sh

# make ci-extras: the short forms of make fuzz, make bench and bench/window-soak,
# run by .ci/run after make test to show that each still works end to end (the
# figures are not judged): every fuzz target for FUZZ_SECONDS on its seeds and
# corpus, the bench at 16 MiB with one run of each figure, a soak of 300 calls.
FUZZ_SECONDS ?= 5
ci-extras: build
	@bash fuzz/run.sh $(FUZZ_SECONDS)
	@BENCH_MIB=16 BENCH_RUNS=1 BENCH_WRK_RUNS=1 BENCH_ARCHIVE_RUNS=1 BENCH_LISTING_RUNS=3 \
		BENCH_SLOW_CLIENTS=4 BENCH_SLOW_ARCHIVES=2 BENCH_IDLE=20 bash bench/run
	@python3 bench/window-soak --calls 300 --warmup 50 --batch 50

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf build build-asan build-tsan
