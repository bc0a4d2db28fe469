# Thin wrappers over CMake. `make run` and `make test` install what is missing first.
BUILD_RELEASE := build/release
BUILD_TEST    := build/test
CMAKE_FLAGS   ?=
ARGS          ?=
PREFIX        ?= /usr/local
JOBS          ?= $(shell nproc)

.PHONY: all deps build run test clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_RELEASE)/build.ninja: | deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF $(CMAKE_FLAGS)

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# With no ARGS, files the bundled sample media into a fresh demo archive.
run: build
	@scripts/run.sh $(BUILD_RELEASE)/zarn $(ARGS)

$(BUILD_TEST)/build.ninja: | deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON $(CMAKE_FLAGS)

test: deps $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# Installing: the release build, then its install tree (binary, man page, bash
# completion) under PREFIX; DESTDIR is honoured. `make package` leaves the .deb
# in build/release.
.PHONY: install package

install: build
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

package: build
	cd $(BUILD_RELEASE) && cpack -G DEB
