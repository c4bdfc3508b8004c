# The everyday commands, thin over the CMake presets. Each installs missing packages first.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
# Each case and its floor run this often, interleaved at random; the ratios are of the medians.
BENCH_REPETITIONS ?= 5
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.h' '*.c' '*.cc')

# $(call build,<preset>,<target>)
build = cmake --preset $(1) --log-level=WARNING && cmake --build build/$(1) -j $(JOBS) --target $(2)
# $(call run_tests,<preset>)
run_tests = ctest --test-dir build/$(1) -j $(JOBS) --output-on-failure --no-tests=error

.PHONY: demo test check check-format check-constant-time check-asan check-tsan bench fuzz lint module format setup clean
.NOTPARALLEL:

demo: setup
	$(call build,dev,orvane_demo)
	@build/dev/examples/orvane_demo

test: setup
	$(call build,dev,all)
	$(call run_tests,dev)

check: check-format check-constant-time check-asan check-tsan

check-format: setup
	@clang-format --dry-run --Werror $(SOURCES)

# valgrind sees branches and addresses. Divisions, whose time varies too, are looked for by name.
check-constant-time: setup
	$(call build,release,constant_time_check)
	valgrind --quiet --error-exitcode=1 build/release/tools/constant_time/constant_time_check
	objdump -d build/release/tools/constant_time/constant_time_check >build/constant_time.s
	! grep -E '\s[isu]?div[bwlq]?\s' build/constant_time.s

check-asan check-tsan: check-%: setup
	$(call build,$*,all)
	$(call run_tests,$*)

bench: setup
	$(call build,release,all)
	build/release/bench/orvane_bench --benchmark_repetitions=$(BENCH_REPETITIONS) \
	  --benchmark_enable_random_interleaving=true --benchmark_out=build/bench.json \
	  --benchmark_out_format=json

# FUZZ_TARGETS names some of them; by default all run.
fuzz: setup
	$(call build,asan,orvane_fuzz)
	fuzz/run build/asan/fuzz/orvane_fuzz $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# clang-tidy is slow: a full run takes about twenty minutes with six jobs.
lint:
	@tools/setup clang-tidy-19
	cmake --preset lint --log-level=WARNING
	cmake --build build/lint -j $(JOBS) --target orvane_proto_schemas orvane_glue_schemas
	tools/lint build/lint $(JOBS)

module: setup
	$(call build,release,orvane_module)

format: setup
	@clang-format -i $(SOURCES)

setup:
	@tools/setup

clean:
	rm -rf build
