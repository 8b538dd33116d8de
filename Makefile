# Two entry points on a fresh Debian 12 machine (as root, or with sudo):
#   make run   installs everything, builds and starts the application
#   make test  installs everything, builds and runs the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench screenshots clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/PelloraDedurev/PelloraDedurev

# The tests run inside a throwaway desktop session: Xvfb, a private session bus,
# AT-SPI, gnome-keyring and PulseAudio with a null sink.
test: build
	scripts/desktop-session.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	scripts/run-benchmarks.sh $(BUILD)

# Pictures of the tray menu and the windows for the README, taken from the real
# application in the same kind of throwaway desktop session (docs/screenshots/).
screenshots: build
	scripts/screenshots.sh $(BUILD)

clean:
	rm -rf $(BUILD)
