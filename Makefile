# The two set-up commands of the README. Both install the dependencies first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build tools-install run test clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The layout tool stand-in goes to /usr/bin/screensetting only when that path is free.
tools-install: build
	bash scripts/install-screensetting.sh $(BUILD)

run: tools-install
	@if [ -x $(BUILD)/client/kelta-client ]; then $(BUILD)/client/kelta-client; \
	else echo "kelta-client is not built yet; the libraries were built"; fi

test: tools-install
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
