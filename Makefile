# Front door: `make` builds, `make test` builds and runs every test, `make demo` runs the
# demo network, `make bench` runs the benchmarks, `make install PREFIX=...` installs.
BUILD    ?= build
SANITIZE ?=
PREFIX   ?= /usr/local
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench install clean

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
	Q7_STORE_DIR=$(CURDIR)/$(BUILD)/demo-store $(BUILD)/tools/kivctl/kivctl demo

bench: build
	$(BUILD)/bench/kiv_bench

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
.PHONY: lab
lab: build
	BUILD=$(BUILD) bash scripts/lab.sh demo
