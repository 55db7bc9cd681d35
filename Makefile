# make demo: build and show both programs at work.
# make check: build (plain and with sanitizers) and run the whole test suite.
# make install PREFIX=/usr/local DESTDIR=: install the two programs.

BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build demo check check-plain check-asan bench install clean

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
	$(MAKE) check-plain check-asan

check-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

check-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTING=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

bench: build
	@sh tools/deps.sh bench
	cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*.sh; do sh "$$b" $(BUILD)/bin || exit 1; done

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
