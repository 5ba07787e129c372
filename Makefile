# The two set-up commands for a fresh Debian machine are `make run` and `make test`.
PRESET ?= default
BUILD_DIR := $(if $(filter default,$(PRESET)),build,build-$(PRESET))
# Warnings are errors on CI.
WERROR := $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)
ARCHIVE ?= $(CURDIR)/build/kestrova-diagnostics.zip

.PHONY: all bootstrap configure build run test bench asan tsan fuzz ci clean install deb

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Collects a diagnostic archive. The collector runs the network report, so it
# always runs inside a network namespace of its own.
run: build
	@scripts/run-gathering "$(ARCHIVE)"

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench: PRESET = default
bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

# Installs below PREFIX (and DESTDIR when given), configured for that prefix.
PREFIX ?= /usr/local
install: bootstrap
	@cmake --preset $(PRESET) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

# The Debian package, from a build of its own for the prefix /usr, with
# Debian's hardening flags.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb: bootstrap
	@cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) >/dev/null
	@cmake --build build-deb -j $(JOBS)
	@cd build-deb && cpack -G DEB
	@ls build-deb/kestrova-diag_*.deb

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# Every fuzz target for FUZZ_SECONDS (crashes go to build-fuzz/artifacts/).
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers $(FUZZ_SECONDS)

# What CI runs: the suite, then asan, tsan for the concurrency tests, and the
# fuzz targets for 30 s each.
ci:
	@JOBS=$(JOBS) scripts/ci

clean:
	rm -rf build build-asan build-tsan build-deb build-fuzz
