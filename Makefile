# Front door of the project. Every target installs what it needs first
# (scripts/install-deps.sh is idempotent and fast when all is present).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build demo test install bench clean test-sanitize test-big-endian fuzz

all: build

deps:
	./scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

# The main job on the built-in demo default: a simulated chassis, sample
# packages built on the spot, the library at work on them.
# KEEP=1 leaves zokfwd and its web page running until Ctrl-C.
demo: build
	KEEP="$(KEEP)" ./scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 600

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	./bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then
# the thread- and fork-mode update tests under ThreadSanitizer.
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= Thread|Fork|Background|Concurren|Parallel|Dead|Kill|Sigterm|Signal|CtlModes
# verify_asan_link_order=0: the install test links a plain front end against
# the instrumented library. The provider list is never released by design
# (scripts/lsan.supp).
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:verify_asan_link_order=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZOKFW_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j$(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) -j$(JOBS) --output-on-failure --timeout 900
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZOKFW_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	ctest --test-dir $(TSAN_BUILD) -j$(JOBS) --output-on-failure --timeout 900 -R '$(TSAN_TESTS)'

# The unit tests built for s390x and run under qemu-user.
test-big-endian:
	./scripts/big-endian.sh build-s390x

# Every fuzz target for FUZZ_SECONDS each (clang, libFuzzer).
FUZZ_SECONDS ?= 60
fuzz: deps
	./fuzz/run.sh $(FUZZ_SECONDS)
