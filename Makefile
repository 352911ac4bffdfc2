# The two commands of the README:
#   make run   installs what is missing, builds and starts oxlet
#   make test  installs what is missing, builds both builds and runs every test
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test bench setup build build-asan format clean fuzz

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

run: build
	@if [ -x build/oxlet ]; then exec build/oxlet; \
	else echo "oxlet: the window is not built yet; only the core and its tests exist so far" >&2; exit 1; fi

bench: build
	@bash bench/run

fuzz:
	@bash fuzz/run.sh

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf build build-asan
