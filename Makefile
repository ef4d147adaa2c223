# make build | make run | make test        (BUILD=folder to build elsewhere)
# make test-sanitize [THREAD=1]            every test under ASan+UBSan (or TSan), own folder
BUILD ?= build
JOBS ?= $(shell nproc)
# Rebuilds from a clean folder reuse earlier compilations when ccache is installed.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)
CMAKE_FLAGS ?=

# Sanitized builds keep frame pointers for readable reports; every finding fails the test.
ifeq ($(THREAD),1)
SANITIZE_BUILD ?= build-tsan
SANITIZE_FLAGS := -fsanitize=thread
else
SANITIZE_BUILD ?= build-asan
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined
endif

.PHONY: all build configure deps run test test-sanitize clean

all: build

deps:
	@scripts/deps.sh
	@scripts/npm-packages.sh platform/runtime

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Serving needs the service and the supervisor it starts per organisation, not the tests.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target brevant-vops vops-supervisor
	@scripts/run.sh $(BUILD)

test: build
	@JOBS=$(JOBS) scripts/test.sh $(BUILD)

test-sanitize:
	@$(MAKE) --no-print-directory build BUILD=$(SANITIZE_BUILD) JOBS=$(JOBS) \
	  CMAKE_FLAGS='-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS) -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"'
	@JOBS=$(JOBS) SANITIZE=1 scripts/test.sh $(SANITIZE_BUILD)

clean:
	rm -rf $(BUILD)
