# The two commands that do everything on a fresh machine: `make demo` and `make test`;
# `make test-arm32` builds for 32-bit ARM Linux and runs the same tests under emulation.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps npm build test unit js demo bench sanitize fuzz clean test-arm32 format format-check format-tool

all: build

deps:
	@./scripts/install-deps

node_modules/.package-lock.json: package-lock.json
	npm ci --no-audit --no-fund --loglevel=error

npm: deps node_modules/.package-lock.json

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	./scripts/run-unit-tests $(BUILD)

js: npm build
	node --expose-gc --test --test-concurrency=4 tests/js/

test: npm build unit js

ARM32_BUILD ?= build-arm32
test-arm32: npm
	ARM32_BUILD=$(ARM32_BUILD) JOBS=$(JOBS) ./scripts/test-arm32

demo: npm build
	node examples/quickstart.js $(ADDRESS)

bench: npm build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@for b in bench/*.js; do [ -f "$$b" ] && node "$$b"; done; true

# The unit tests under ASan and UBSan, in a build folder of their own; any report fails the run.
SANITIZE_BUILD ?= build-sanitize
sanitize: npm
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKORVELDB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target unit_tests unit_fixture_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ./scripts/run-unit-tests $(SANITIZE_BUILD)

# Each libFuzzer target for FUZZ_SECONDS over its seeds; a finding is written to $(FUZZ_BUILD)/.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKORVELDB_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/fuzz_*; do \
	  name=$$(basename $$f); corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$corpus; \
	  seeds=fuzz/seeds/$${name#fuzz_}; [ -d $$seeds ] || seeds=; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$name- \
	    $$corpus $$seeds || exit 1; \
	done

# The C++ sources in the committed style (.clang-format), by clang-format 14 under either of its names:
# another release lays the same options out differently. Generated code lives in the build folders.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h' ':!:*_generated.h')
format-tool: deps
	@[ -n "$(CLANG_FORMAT)" ] || { echo "clang-format 14 is missing (./scripts/install-deps)" >&2; exit 1; }
	@$(CLANG_FORMAT) --version | grep -q 'version 14\.' || \
	  { echo "$(CLANG_FORMAT) is not clang-format 14: $$($(CLANG_FORMAT) --version)" >&2; exit 1; }

format: format-tool
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: format-tool
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(ARM32_BUILD)
