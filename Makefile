# Entry points. `make run` installs what is missing, builds the daemon alone
# and starts it with its defaults (it runs until stopped: Ctrl-C, or SIGTERM
# to make);
# `make test` installs, builds and runs every test (normal,
# AddressSanitizer+UBSan, and ThreadSanitizer for concurrency tests).

JOBS ?= $(shell nproc)
# Most tests spend their time waiting (bus address claims, child processes),
# so a machine of fewer than four cores runs two tests per core.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -lt 4 ] && echo $$((n * 2)) || echo $$n)
CMAKE_GEN = -G Ninja
DAEMON = build/RurarEzivudApp/rurarezivud
# The sanitizer trees are built with clang: at -O0 with instrumentation it
# compiles this code in about 60% of GCC's time, and the product's own
# compiler (GCC, the normal tree) stays covered by the normal tree's tests.
SANITIZER_COMPILERS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
TEST_TREES = JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) SANITIZER_COMPILERS="$(SANITIZER_COMPILERS)" ./tools/test-trees

.PHONY: deps build run test test-normal test-asan test-tsan stress fuzz bench clean

deps:
	@./tools/install-deps

# The tree is configured once; after that its build configures it again
# only when a CMake file changed, so a build with nothing changed keeps the
# build identification and relinks nothing.
CONFIGURE = [ -f build/build.ninja ] || cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps
	@$(CONFIGURE)
	cmake --build build -j $(JOBS) --target all benchmarks

# The daemon stops on Ctrl-C, a hang-up, and a SIGTERM to make or to its
# process group, which tools/run-daemon passes on; such a stop is the
# daemon's normal end, so make reports no error for it.
run: deps
	@$(CONFIGURE)
	cmake --build build -j $(JOBS) --target rurarezivud
	@./tools/run-daemon ./$(DAEMON)

# Every tree; each build after the first runs beside the tests before it
# (tools/test-trees).
test: deps
	$(TEST_TREES)

test-normal: deps
	$(TEST_TREES) normal

test-asan: deps
	$(TEST_TREES) asan

test-tsan: deps
	$(TEST_TREES) tsan

# A tree's tests run again and again on two cores beside two busy loops
# (tools/stress-tests; its options in STRESS, e.g. STRESS="-n 2 -c 2,3 asan").
STRESS ?=
stress: deps
	./tools/stress-tests $(STRESS)

# libFuzzer targets, each run for FUZZ_SECONDS on its seed corpus. An input
# that runs longer than 30 s counts as a hang and one allocation of 64 MiB or
# more as unbounded; what fails is kept in build-fuzz/artifacts/.
FUZZ_SECONDS ?= 180
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVM_BUILD_FUZZ=ON -DVM_BUILD_TESTS=OFF -DVM_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for f in build-fuzz/fuzz/*/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); \
	  corpus=fuzz/$$(basename $$(dirname $$f))/corpus_$${name#fuzz_}; \
	  work=$$(mktemp -d); [ -d "$$corpus" ] && cp -r "$$corpus"/. "$$work"/; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  mkdir -p build-fuzz/artifacts; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -timeout=30 -malloc_limit_mb=64 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/artifacts/$$name- "$$work"; rm -rf "$$work"; \
	done

bench: build
	@ls build/bench/*/bench_* 2>/dev/null | sed 's/^/benchmark: /'

clean:
	rm -rf build build-asan build-tsan build-fuzz
