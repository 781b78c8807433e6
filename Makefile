# Front door of the project. Every target installs what it needs first
# (scripts/install-deps.sh is idempotent and fast when all is present).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build demo test install bench clean

all: build

deps:
	./scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

# The main job on the built-in demo default: a simulated chassis, sample
# packages built on the spot, the library at work on them.
demo: build
	./scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 600

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	./bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
