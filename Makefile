# make demo: build and show both programs at work.
# make check: build (plain and with sanitizers) and run the whole test suite.
# make install: install the two programs and their manual pages, with the
#   install just built. PREFIX (/usr/local), DESTDIR, BINDIR, MANDIR;
#   PROGRAM_PREFIX=my- names them my-install, my-daemon; METALOG=path stages them
#   unprivileged and records owners and modes in that metadata log.
# make fuzz FUZZ_SECONDS=120: run each fuzz target of fuzz/ that long.
# make stress: the bounded stress runs of tests/stress/, and the full fault
#   sweep of the installer (every system call of each scenario failed once).

BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_CHECK_SECONDS ?= 5
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
PROGRAM_PREFIX ?=
METALOG ?=
PAGES = man/man1/install.1 man/man8/daemon.8
MAKEFLAGS += --no-print-directory

.PHONY: all build demo check check-plain check-asan bench install clean
.PHONY: lint install-files
.PHONY: check-fuzz fuzz fuzz-build stress

all: build

# Quiet: the compiler's output is kept in $(BUILD)/build.log and shown only
# when the build fails.
build:
	@sh tools/deps.sh build
	@echo "building install and daemon into $(BUILD)/bin"
	@mkdir -p $(BUILD) && \
	 cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >$(BUILD)/build.log 2>&1 && \
	 cmake --build $(BUILD) -j $(JOBS) --target install_program daemon_program >>$(BUILD)/build.log 2>&1 || \
	 { cat $(BUILD)/build.log; exit 1; }

demo: build
	@sh tools/deps.sh demo
	@sh demo/run.sh $(BUILD)/bin

check:
	@sh tools/deps.sh check
	$(MAKE) lint check-plain check-asan check-fuzz

# Cross-references are not judged: which pages they find depends on the
# machine's installed pages, not on ours.
lint:
	@out=$$(mandoc -Tlint $(PAGES) 2>&1 | grep -v -e 'referenced manual not found' -e 'mandoc.db'); \
	 if [ -n "$$out" ]; then echo "$$out"; exit 1; fi; echo "mandoc -Tlint: $(PAGES) clean"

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
	@# Every system call of every sweep scenario fails once (make check
	@# samples them).
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target install_fault_sweep_test
	INSTALL_SWEEP_FULL=1 $(BUILD)/bin/install_fault_sweep_test

bench: build
	@sh tools/deps.sh bench
	cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*.sh; do sh "$$b" $(BUILD)/bin || exit 1; done

install: build
	@$(MAKE) install-files

# Installs what $(BUILD)/bin holds, building nothing.
install-files:
	@DESTDIR='$(DESTDIR)' BINDIR='$(BINDIR)' MANDIR='$(MANDIR)' PROGRAM_PREFIX='$(PROGRAM_PREFIX)' \
	 METALOG='$(METALOG)' sh tools/install.sh $(BUILD)/bin

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
