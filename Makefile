# make demo: build and show both programs at work.
# make check: build (plain and with sanitizers) and run the whole test suite.
# make install PREFIX=/usr/local DESTDIR=: install the two programs.
# make fuzz FUZZ_SECONDS=120: run each fuzz target of fuzz/ that long.
# make stress: the bounded stress runs of tests/stress/.

BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_CHECK_SECONDS ?= 5
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build demo check check-plain check-asan check-fuzz fuzz fuzz-build stress bench install clean

all: build

build:
	@sh tools/deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target install_program daemon_program

demo: build
	@sh tools/deps.sh demo
	@sh demo/run.sh $(BUILD)/bin

check:
	@sh tools/deps.sh check
	$(MAKE) check-plain check-asan check-fuzz

check-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

check-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTING=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# The fuzz targets build in a configure of their own: clang++, and every
# library instrumented for libFuzzer.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DFUZZ=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

check-fuzz: fuzz-build
	sh tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_CHECK_SECONDS)

fuzz:
	@sh tools/deps.sh fuzz
	$(MAKE) fuzz-build
	sh tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

stress:
	@sh tools/deps.sh stress
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target install_program daemon_program stress_helpers
	@for s in tests/stress/*.sh; do sh "$$s" $(BUILD)/bin || exit 1; done

bench: build
	@sh tools/deps.sh bench
	cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*.sh; do sh "$$b" $(BUILD)/bin || exit 1; done

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
