# The two everyday commands are `make run` and `make test`; see README.md.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test bench fuzz deps format clean

deps:
	@scripts/install-deps

# Release build of everything, then the newest end-to-end program.
run: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS)
	@scripts/run-main build/release

# AddressSanitizer + UndefinedBehaviorSanitizer build, every test through CTest.
test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_DEBUG_AUTHENTICATION=ON $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

# Optimised benchmarks under bench/.
bench: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target corvane_benchmarks
	@scripts/run-benchmarks build/release

# libFuzzer targets under fuzz/ (clang); each runs briefly on its seed corpus.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/fuzz -j $(JOBS) --target corvane_fuzzers
	@scripts/run-fuzzers build/fuzz

format:
	find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | xargs clang-format -i

clean:
	rm -rf build
