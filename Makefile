# Front door: `make` builds, `make test` builds and runs every test, `make demo` runs the
# demo network, `make bench` runs the benchmarks, `make install PREFIX=...` installs,
# `make deb` builds the Debian packages.
BUILD    ?= build
SANITIZE ?=
PREFIX   ?= /usr/local
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench install clean deb web-demo test-armhf
# Empty natively; on a cross build the emulator that runs its programs.
RUN = $(shell cat $(BUILD)/emulator 2>/dev/null)

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G Ninja -DKIV_SANITIZE=$(SANITIZE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The demo builds only what it runs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target kivctl
	rm -rf $(BUILD)/demo-store
	Q7_STORE_DIR=$(abspath $(BUILD))/demo-store $(RUN) $(BUILD)/tools/kivctl/kivctl demo

# kivweb on a fresh demo store; prints the address and a new password. WEB_PORT=8080.
WEB_PORT ?= 8080
web-demo: build
	bash tools/kivweb/web-demo.sh $(BUILD) $(CURDIR) $(WEB_PORT)

bench: build
	$(RUN) $(BUILD)/bench/q7_bench
	$(RUN) $(BUILD)/bench/kiv_bench
	$(RUN) $(BUILD)/bench/history_bench

# Installs for PREFIX whatever the build was configured with first: the prefix is set again
# (paths compiled in, such as the store's installed schema, follow it) before building.
install: configure
	cmake $(BUILD) -DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)

# The producers' lab (root): dnsmasq with the lease hook, the presence daemon and a few
# DHCP clients in network namespaces; see scripts/lab.sh.
.PHONY: lab lab-web
lab: build
	BUILD=$(BUILD) LAB_EVIDENCE=$${LAB_EVIDENCE:-1} bash scripts/lab.sh demo
# The same lab with its producers as a service user, and kivweb serving its store: prints
# the page's address and the one-time password it set; Ctrl-C stops it.
lab-web: build
	BUILD=$(BUILD) bash scripts/lab.sh web

# Debian packages (debian/): built from a copy of the tree in $(DEB_BUILD)/src, so the source
# tree stays clean; the .deb files land in $(DEB_BUILD). Libraries and tools only (no tests,
# no benchmarks, no debug symbol packages unless DEB_OPTIONS says otherwise), then lintian;
# scripts/check-deb.sh tries the packages out.
DEB_BUILD    ?= build-deb
DEB_OPTIONS  ?= nocheck noautodbgsym
LINTIAN_FAIL ?= error,warning
deb: deps
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)/src
	tar -c --exclude-vcs --exclude='./build*' --exclude='./$(DEB_BUILD)' -f - . | tar -x -C $(DEB_BUILD)/src
	cd $(DEB_BUILD)/src && DEB_BUILD_OPTIONS="$(DEB_OPTIONS) parallel=$(JOBS)" dpkg-buildpackage -us -uc -b
	lintian --fail-on $(LINTIAN_FAIL) --suppress-tags bad-distribution-in-changes-file $(DEB_BUILD)/*.changes

# The soak (tests/soak): worker processes of random library calls under SIGKILLs, then a
# check of the store; then a RAM store with snapshots every 0.05 s under the same kills, a
# power cut (the RAM store wiped) and the check of the store restored from its snapshot.
# soak-short is CI's run (40 s); soak-long the documented one.
.PHONY: soak-short soak-long
soak-short: build
	$(BUILD)/tests/soak/kivsoak --processes 4 --threads 3 --seconds 30
	$(BUILD)/tests/soak/kivsoak --processes 3 --threads 2 --seconds 10 --ram-snapshots 0.05
soak-long: build
	$(BUILD)/tests/soak/kivsoak --processes 8 --threads 4 --seconds 180
	$(BUILD)/tests/soak/kivsoak --processes 6 --threads 3 --seconds 60 --ram-snapshots 0.05

# ---- armhf: the field target (32-bit ARM), cross-built and tested under qemu-user.
# `make demo BUILD=build-armhf` and `make bench BUILD=build-armhf` run through it too.
# The host build's q7ctl is built too: a test opens its store with the armhf one and the
# other way round (store files are per-architecture).
ARMHF_BUILD ?= build-armhf
test-armhf: configure
	@bash scripts/install-deps.sh armhf
	cmake --build $(BUILD) -j $(JOBS) --target q7ctl
	KIV_HOST_Q7CTL=$(abspath $(BUILD))/platform/q7/q7ctl \
	  $(MAKE) test BUILD=$(ARMHF_BUILD) CMAKE_FLAGS="--toolchain $(CURDIR)/cmake/armhf-toolchain.cmake $(CMAKE_FLAGS)"

# ---- fuzz: libFuzzer targets under ASan+UBSan, built with clang into $(FUZZ_BUILD); each
# runs FUZZ_TIME seconds from its committed corpus fuzz/corpus/<target> (see fuzz/README.md).
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 15
FUZZ_TARGETS = fuzz_text fuzz_records
.PHONY: fuzz
fuzz:
	@bash scripts/install-deps.sh fuzz
	[ -f $(FUZZ_BUILD)/CMakeCache.txt ] || cmake -S . -B $(FUZZ_BUILD) -G Ninja -C cmake/fuzz-cache.cmake
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_TARGETS)
