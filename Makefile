# The two commands of the README:
#   make run   installs what is missing, builds and starts oxlet
#   make test  installs what is missing, builds both builds and runs every test
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run install test bench setup build build-asan format clean fuzz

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
	@if [ ! -x binaries/frpc ]; then \
		echo "oxlet: no frpc next to the app: put the frpc program (the frp client) at binaries/frpc and run make again; tunnels and shares fail until then" >&2; fi
	@exec build/oxlet

# make install [PREFIX=/usr/local] [DESTDIR=]: the app and frpc side by side in
# $(PREFIX)/lib/oxlet (frpc is found beside the executable), a link in
# $(PREFIX)/bin, and a menu entry with its icon.
PREFIX ?= /usr/local
install:
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS) --target oxlet
	install -d $(DESTDIR)$(PREFIX)/lib/oxlet $(DESTDIR)$(PREFIX)/bin \
		$(DESTDIR)$(PREFIX)/share/applications $(DESTDIR)$(PREFIX)/share/icons/hicolor/256x256/apps
	install -m 755 build/oxlet $(DESTDIR)$(PREFIX)/lib/oxlet/oxlet
	@if [ -x binaries/frpc ]; then install -m 755 binaries/frpc $(DESTDIR)$(PREFIX)/lib/oxlet/frpc; \
	else echo "oxlet: binaries/frpc is missing; put frpc at $(PREFIX)/lib/oxlet/frpc for tunnels and shares" >&2; fi
	ln -sf ../lib/oxlet/oxlet $(DESTDIR)$(PREFIX)/bin/oxlet
	sed 's|@BINDIR@|$(PREFIX)/bin|' packaging/oxlet.desktop > $(DESTDIR)$(PREFIX)/share/applications/oxlet.desktop
	chmod 644 $(DESTDIR)$(PREFIX)/share/applications/oxlet.desktop
	install -m 644 packaging/oxlet.png $(DESTDIR)$(PREFIX)/share/icons/hicolor/256x256/apps/oxlet.png

bench: build
	@bash bench/run

fuzz:
	@bash fuzz/run.sh

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf build build-asan
