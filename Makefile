# Thin wrappers over CMake. Each command first installs the Debian packages it
# needs and lacks (scripts/install-deps.sh): `make run` the compiler, CMake,
# Ninja, the libraries and exiftool; `make test` adds GoogleTest, Python and
# strace; `make check`, `make fuzz` and `make lint` add clang 16 and its tools.
#
#   make run     release build, then files the sample media into build/demo
#   make test    one build (Debug, -Werror) and the unit and black-box tests, the
#                black-box tables in the default and the combined run mode
#                (tests/cli/zarntest.py: MODES)
#   make check   everything CI runs: make test, the tables in every other run
#                mode and the long runs, the package test, the suite in every mode
#                under ASan+UBSan, the threaded tests under TSan, short fuzz runs, lint
BUILD_RELEASE := build/release
BUILD_TEST    := build/test
BUILD_SAN     := build/sanitize
BUILD_TSAN    := build/tsan
FUZZ_SECONDS  ?= 60
CMAKE_FLAGS   ?=
ARGS          ?=
PREFIX        ?= /usr/local
JOBS          ?= $(shell nproc)
# A hung test fails after ten minutes instead of stopping the run; no test comes near.
CTEST         := ctest --output-on-failure --timeout 600 -j $(JOBS)
# Names each step, and the one that failed.
STEP          := @scripts/step.sh

# The steps share build folders and the cores: one at a time, even under make -j.
.NOTPARALLEL:

.PHONY: all deps deps-run deps-test deps-package deps-check build run test check check-modes check-package \
        test-sanitize test-tsan fuzz fuzz-short lint clean install package

all: build

deps: deps-check

deps-run deps-test deps-package deps-check:
	@scripts/install-deps.sh $(@:deps-%=%)

$(BUILD_RELEASE)/build.ninja: | deps-run
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF $(CMAKE_FLAGS)

build: deps-run $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# With no ARGS, files the bundled sample media into a fresh demo archive.
run: build
	@scripts/run.sh $(BUILD_RELEASE)/zarn $(ARGS)

$(BUILD_TEST)/build.ninja: | deps-test
	$(STEP) "configure $(BUILD_TEST)" \
	  cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON $(CMAKE_FLAGS)

test: deps-test $(BUILD_TEST)/build.ninja
	$(STEP) "build $(BUILD_TEST)" cmake --build $(BUILD_TEST) -j $(JOBS)
	$(STEP) "unit and black-box tests" $(CTEST) --test-dir $(BUILD_TEST) -LE 'package|more-modes|long'

check: test check-modes check-package test-sanitize test-tsan fuzz-short lint
	@echo "== make check: every step passed"

# The black-box tables in the run modes make test leaves out (label more-modes),
# and the long runs (label long: the power cuts at every change).
check-modes: deps-test $(BUILD_TEST)/build.ninja
	$(STEP) "build $(BUILD_TEST)" cmake --build $(BUILD_TEST) -j $(JOBS)
	$(STEP) "black-box tables in the other run modes, long runs" $(CTEST) --test-dir $(BUILD_TEST) -L 'more-modes|long'

# The Release build and .deb of the package test, in $(BUILD_TEST)/package-test.
check-package: deps-package deps-test $(BUILD_TEST)/build.ninja
	$(STEP) "package test" $(CTEST) --test-dir $(BUILD_TEST) -L package

$(BUILD_SAN)/build.ninja: | deps-test
	$(STEP) "configure $(BUILD_SAN)" \
	  cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
	  -DZARN_SANITIZE=address,undefined $(CMAKE_FLAGS)

test-sanitize: deps-test $(BUILD_SAN)/build.ninja
	$(STEP) "build $(BUILD_SAN)" cmake --build $(BUILD_SAN) -j $(JOBS)
	$(STEP) "tests under ASan+UBSan" $(CTEST) --test-dir $(BUILD_SAN) -LE 'package|long'

$(BUILD_TSAN)/build.ninja: | deps-test
	$(STEP) "configure $(BUILD_TSAN)" \
	  cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
	  -DZARN_SANITIZE=thread $(CMAKE_FLAGS)

# The tests labelled threads (see tests/CMakeLists.txt).
test-tsan: deps-test $(BUILD_TSAN)/build.ninja
	$(STEP) "build $(BUILD_TSAN)" cmake --build $(BUILD_TSAN) -j $(JOBS)
	$(STEP) "threaded tests under TSan" $(CTEST) --test-dir $(BUILD_TSAN) -L threads

fuzz: deps-check
	$(STEP) "fuzz, $(FUZZ_SECONDS) s per target" scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-short: deps-check
	$(STEP) "fuzz, 15 s per target" scripts/fuzz.sh 15

lint: deps-check
	$(STEP) lint scripts/lint.sh

clean:
	rm -rf build

# Installing: the release build, then its install tree (binary, man page, bash
# completion) under PREFIX; DESTDIR is honoured. `make package` leaves the .deb
# in build/release.
install: build
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

package: deps-package build
	cd $(BUILD_RELEASE) && cpack -G DEB
