# Convenience wrapper around CMake. `make demo` and `make test` first install what the machine
# lacks (tools/install-deps: Debian packages through apt-get, as root or with sudo).
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PROGRAMS = Tolvane-encode-modulate Tolvane-channel Tolvane-demod-decode

.PHONY: all build configure test demo install clean bench deps-demo deps-test

all: build

deps-demo:
	sh tools/install-deps demo

deps-test:
	sh tools/install-deps test

# Configured again every time (a second configuration takes a second or two), so that a library
# installed since is found.
configure:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps-test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Only the programs the demo runs (and the picture module they load).
demo: deps-demo configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	sh tools/demo.sh $(BUILD)
	@echo "The programs are in $(BUILD)/: $(BUILD)/Tolvane-encode-modulate, $(BUILD)/Tolvane-channel, $(BUILD)/Tolvane-demod-decode"

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

clean:
	rm -rf $(BUILD)
