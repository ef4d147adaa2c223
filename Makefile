# make build | make run | make test        (BUILD=folder to build elsewhere)
BUILD ?= build
JOBS ?= $(shell nproc)
# Rebuilds from a clean folder reuse earlier compilations when ccache is installed.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)

.PHONY: all build deps run test clean

all: build

deps:
	@scripts/deps.sh
	@scripts/npm-packages.sh platform/runtime

build: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER); fi
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)

test: build
	@scripts/test.sh $(BUILD)

clean:
	rm -rf $(BUILD)
