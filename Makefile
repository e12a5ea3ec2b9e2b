# The two set-up commands of the README. Both install the dependencies first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: deps configure build tools-install run test clean install uninstall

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
	@if [ -x $(BUILD)/bin/kelta-client ]; then $(BUILD)/bin/kelta-client; \
	else echo "kelta-client is not built yet; the libraries were built"; fi

test: tools-install
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The programs and their USB-redirection library under $(PREFIX) (bin, lib/kelta); the list of
# installed files stays in $(BUILD)/install_manifest.txt for uninstall.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	cmake --build $(BUILD) --target uninstall

clean:
	rm -rf $(BUILD)
