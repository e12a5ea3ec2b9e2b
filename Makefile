# The two set-up commands of the README. Both install the dependencies first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The second build of `test`: the library and headless-screen tests and the fuzz corpora's
# replay, with AddressSanitizer and UndefinedBehaviorSanitizer (scripts/run-tests.sh). Cases
# named in SANITIZE_EXCLUDE (a ctest -E pattern) are left out of this pass; none is, by default.
SANITIZE_EXCLUDE ?=
# `make fuzz`: minutes per harness and harnesses at a time.
FUZZ_MINUTES ?= 10
FUZZ_JOBS ?= 2

PREFIX ?= /usr/local

.PHONY: deps configure build programs tools-install run demo test sanitize-test fuzz clean install deb package-test pristine-test uninstall

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The two programs and what they load or start, without the test suite.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelta-programs

# The layout tool stand-in goes to /usr/bin/screensetting only when that path is free.
tools-install: programs
	bash scripts/install-screensetting.sh $(BUILD)

run: tools-install
	@if [ -x $(BUILD)/bin/kelta-client ]; then $(BUILD)/bin/kelta-client; \
	else echo "kelta-client is not built yet; the libraries were built"; fi

# The client against the stub management server with sample VMs and a local RDP server (the
# stub is a test fixture: it needs KELTA_BUILD_TESTS, the default).
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelta-programs kelta-stub-server
	bash scripts/demo.sh $(BUILD)

# Both passes run even when the first fails; the end names the failed cases of each.
test: build tools-install
	BUILD=$(BUILD) SANITIZE_BUILD=$(SANITIZE_BUILD) JOBS=$(JOBS) CMAKE_FLAGS='$(CMAKE_FLAGS)' \
	  SANITIZE_EXCLUDE='$(SANITIZE_EXCLUDE)' bash scripts/run-tests.sh

sanitize-test: deps
	BUILD=$(BUILD) SANITIZE_BUILD=$(SANITIZE_BUILD) JOBS=$(JOBS) CMAKE_FLAGS='$(CMAKE_FLAGS)' \
	  SANITIZE_EXCLUDE='$(SANITIZE_EXCLUDE)' bash scripts/run-tests.sh sanitize

fuzz: deps
	FUZZ_BUILD=build-fuzz FUZZ_MINUTES=$(FUZZ_MINUTES) FUZZ_JOBS=$(FUZZ_JOBS) JOBS=$(JOBS) bash scripts/fuzz.sh

# The programs and their USB-redirection library under $(PREFIX) (bin, lib/kelta); the list of
# installed files stays in $(BUILD)/install_manifest.txt for uninstall.
install: programs
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package of the programs, built by dpkg-buildpackage from debian/ (with the site's
# settings in CMAKE_FLAGS, as for install), into $(BUILD)/deb/. It installs its own build
# dependencies: a build host needs nothing but this.
deb:
	VERSION='$(VERSION)' CMAKE_FLAGS='$(CMAKE_FLAGS)' JOBS=$(JOBS) bash scripts/make-deb.sh $(BUILD)/deb

# The package (built as by deb, the maintainer a test one unless DEB_MAINTAINER names one)
# installed with apt on a pristine Debian 12 root and its client run there against the stub
# server and a real RDP server (scripts/package-test.sh; as root, through sudo when needed).
# Slow: make test runs the package's fast checks instead.
package-test: configure
	cmake --build $(BUILD) -j $(JOBS) --target deploy_installed_test
	DEB_MAINTAINER="$${DEB_MAINTAINER:-KELTA package test <package-test@localhost>}" VERSION='$(VERSION)' \
	  CMAKE_FLAGS='$(CMAKE_FLAGS)' JOBS=$(JOBS) bash scripts/make-deb.sh $(BUILD)/deb
	bash scripts/package-test.sh $(BUILD) "$$(ls -t $(BUILD)/deb/kelta-client_*.deb | head -n 1)"

# The README's set-up and make test on a pristine Debian 12 root (scripts/pristine-test.sh; as
# root, through sudo when needed), with this make's JOBS. Slow: it installs every dependency.
pristine-test:
	bash scripts/pristine-test.sh JOBS=$(JOBS)

uninstall:
	cmake --build $(BUILD) --target uninstall

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-fuzz
