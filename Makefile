# The two set-up commands of the README. Both install the dependencies first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The second build of `test`: the library and headless-screen tests and the fuzz corpora's
# replay, with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_BUILD ?= build-sanitize
# Asio's coroutine frames come from its recycling allocator (operator new) and may go back
# through free(): both are malloc, so ASan's mismatch report is switched off. Cases named in
# SANITIZE_EXCLUDE (a ctest -E pattern) are left out of this pass; none is, by default.
SANITIZE_EXCLUDE ?=
# `make fuzz`: minutes per harness and harnesses at a time.
FUZZ_MINUTES ?= 10
FUZZ_JOBS ?= 2

PREFIX ?= /usr/local

.PHONY: deps configure build tools-install run test sanitize-test fuzz clean install uninstall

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
	$(MAKE) sanitize-test

sanitize-test: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKELTA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target kelta-sanitize-tests
	ASAN_OPTIONS=alloc_dealloc_mismatch=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) -L sanitize --output-on-failure -j $(JOBS) \
	  $(if $(SANITIZE_EXCLUDE),-E '$(SANITIZE_EXCLUDE)')


fuzz: deps
	FUZZ_BUILD=build-fuzz FUZZ_MINUTES=$(FUZZ_MINUTES) FUZZ_JOBS=$(FUZZ_JOBS) JOBS=$(JOBS) bash scripts/fuzz.sh

# The programs and their USB-redirection library under $(PREFIX) (bin, lib/kelta); the list of
# installed files stays in $(BUILD)/install_manifest.txt for uninstall.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	cmake --build $(BUILD) --target uninstall

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-fuzz
