# Tidewell developer commands. Every target installs what is missing first.
#   make test           build in build/ and run every test
#   make test-sanitize  the same tests with AddressSanitizer + UBSan in build-sanitize/
#   make demo           run the service on a generated sample installation (builds only the two
#                       executables it runs: tidewell and tidewellctl)
#   make package        the Debian package build/tidewell_<version>_<arch>.deb
#   make package-check  installs that package on this machine, runs it, purges it (root)
#   make bench          measure the cleaning cycle at archive scale (Release build in build-bench/);
#                       BENCH_SCALE, BENCH_DELETE, BENCH_REPS, BENCH_SCENARIOS... see tools/README.md
#   make fuzz           every fuzz harness (tests/fuzz, clang + libFuzzer, build-fuzz/) for
#                       FUZZ_SECONDS each (default 60); FUZZERS="a b" runs only those
# WERROR=1 turns compiler warnings into errors (CI sets it).

JOBS   ?= $(shell nproc)
WERROR ?= $(if $(CI),1,0)
CMAKE_FLAGS = -DTIDEWELL_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

.PHONY: all deps build build-demo test build-sanitize test-sanitize demo package package-check \
	build-bench bench \
	build-fuzz fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

build-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTIDEWELL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)

test-sanitize: build-sanitize
	cd build-sanitize && \
	  ASAN_OPTIONS=abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_init_order=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS)

# The demo runs the two executables only: they are built in build/ without the test programs
# (make test builds those there later, from the same configuration).
build-demo: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target tidewell tidewellctl

demo: build-demo
	@bash scripts/demo.sh

package: build
	cd build && cpack -G DEB

package-check: package
	@bash scripts/package-check.sh

# Benchmarks measure the optimised executable, in a build directory of their own so that the
# RelWithDebInfo build of make test is left as it is; only the executable is built.
build-bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target tidewell

bench: build-bench
	@bash scripts/bench.sh

# The harnesses in a clang build of their own: libFuzzer with AddressSanitizer and UBSan over
# every library they link. Only the harnesses are built.
FUZZ_SECONDS ?= 60
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTIDEWELL_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf build build-sanitize build-bench build-fuzz
