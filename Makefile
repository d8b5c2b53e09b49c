# The two everyday commands are `make run` and `make test`; see README.md.
JOBS ?= $(shell nproc)
# Tests run two per core: many of them spend most of their time waiting for child processes, tmux
# and sockets, and the whole suite is checked to pass at this load (four at once on two cores).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
CMAKE_FLAGS ?=
# The compiler cache, when installed (scripts/install-deps installs it; the build is the same
# without it). Paths under the source root are hashed relative to it, so that a fresh clone of a
# commit in another folder reuses what an earlier clone compiled. Looked up when a recipe runs,
# after `deps` has installed it.
CCACHE = $(shell command -v ccache)
LAUNCHER_FLAGS = -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The test programs' precompiled headers are cacheable only with these relaxed checks; the
# header-time ones matter because the precompiled header is always newer than the build start.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# When make started, in Unix seconds: the start of the install step of `make test`.
MAKE_START := $(shell date +%s)

.PHONY: run app test test-build bench fuzz deps format clean time-ci

deps:
	@scripts/install-deps

# The programs `make run` starts (scripts/run-main) and those they start in turn; tests and
# benchmarks are left to `make test` and `make bench`.
RUN_PROGRAMS = corvane-service corvane-terminal corvane-terminal-drawing

# Release build of the programs it runs, then the background service in the foreground: it prints
# a pairing invitation (a QR code on a terminal) that a phone scans to connect (scripts/run-main).
run: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER_FLAGS) $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target $(RUN_PROGRAMS)
	@scripts/run-main build/release

# Every program of the product folder (and the tool that signs it), installed into
# ~/Applications/Corvane, then the host app from there (it needs a display). Every target the
# install copies must be here: scripts/check-app-install (a test) installs a tree with only these.
APP_PROGRAMS = corvane corvane-service corvane-terminal corvane-terminal-drawing corvane-updater \
	corvane-audio-host corvane-microphone corvane-bundle-manifest diagram
app: deps
	@scripts/run-app --check-display
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER_FLAGS) $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target $(APP_PROGRAMS)
	@scripts/run-app build/release

# AddressSanitizer + UndefinedBehaviorSanitizer build, every test through CTest. Ends with the time
# each step took, so that the CI budget stays visible (scripts/time-ci measures a clean run).
TEST_CONFIGURE = cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	-DCORVANE_DEBUG_AUTHENTICATION=ON -DCORVANE_UNITY=ON $(LAUNCHER_FLAGS) $(CMAKE_FLAGS)
TEST_BUILD = cmake --build build/test -j $(JOBS)
test: deps
	@set -e; configure_start=$$(date +%s); \
	echo "$(TEST_CONFIGURE)"; $(TEST_CONFIGURE); build_start=$$(date +%s); \
	echo "$(TEST_BUILD)"; $(TEST_BUILD); \
	test_start=$$(date +%s); \
	echo "cd build/test && ctest --output-on-failure -j $(TEST_JOBS)"; \
	status=0; (cd build/test && ctest --output-on-failure -j $(TEST_JOBS)) || status=$$?; \
	end=$$(date +%s); \
	echo "make test: $$((end - $(MAKE_START))) s in all: install $$((configure_start - $(MAKE_START))) s," \
	  "configure $$((build_start - configure_start)) s, build $$((test_start - build_start)) s," \
	  "test $$((end - test_start)) s"; \
	exit $$status

# Only the configure and build steps of `make test`, with its compiler cache settings (scripts/time-ci
# times a rebuild after an edit with it).
test-build: deps
	$(TEST_CONFIGURE)
	$(TEST_BUILD)

# Optimised benchmarks under bench/.
bench: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=ON $(LAUNCHER_FLAGS) $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target corvane_benchmarks
	@scripts/run-benchmarks build/release

# libFuzzer targets under fuzz/ (clang); each runs briefly on its seed corpus.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF $(LAUNCHER_FLAGS) $(CMAKE_FLAGS)
	cmake --build build/fuzz -j $(JOBS) --target corvane_fuzzers
	@scripts/run-fuzzers build/fuzz

# The CI measurement: a clean `make test` on two cores in a fresh clone (see scripts/time-ci).
time-ci:
	@scripts/time-ci

format:
	find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | xargs clang-format -i

clean:
	rm -rf build
