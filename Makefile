# Thin wrappers over CMake. `make run` and `make test` install what is missing first.
BUILD_RELEASE := build/release
BUILD_TEST    := build/test
BUILD_SAN     := build/sanitize
BUILD_TSAN    := build/tsan
FUZZ_SECONDS  ?= 60
CMAKE_FLAGS   ?=
ARGS          ?=
PREFIX        ?= /usr/local
JOBS          ?= $(shell nproc)

.PHONY: all deps build run test test-debug test-sanitize test-tsan fuzz fuzz-short lint clean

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

# Everything CI checks: the suite, the suite again under ASan+UBSan, the threaded
# parts under TSan, short fuzz runs, lint.
test: test-debug test-sanitize test-tsan fuzz-short lint

test-debug: deps $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

$(BUILD_SAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
	  -DZARN_SANITIZE=address,undefined $(CMAKE_FLAGS)

test-sanitize: deps $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS)

$(BUILD_TSAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
	  -DZARN_SANITIZE=thread $(CMAKE_FLAGS)

# The tests that run real threads: the queue, the task group, the walker's
# hand-over, and whole runs of the binary.
test-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -R 'CoreQueue|DriverTaskGroup|DriverWalker|cli.test_(cli|walk|transfer|crash)'

fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-short: deps
	scripts/fuzz.sh 15

lint: deps
	scripts/lint.sh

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
