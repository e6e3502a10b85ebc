# make run   installs what is missing, builds and starts the app
# make test  installs what is missing, builds with sanitizers and runs every test
# make build builds the app at build/nimbrel

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup build run test bench fuzz format install clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_TESTS=OFF \
	  -DNIMBREL_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/nimbrel $(ARGS)

test: setup
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DNIMBREL_SANITIZE=ON -DNIMBREL_BENCH=OFF >/dev/null
	@cmake --build build-test -j $(JOBS)
	scripts/netns-run ctest --test-dir build-test --output-on-failure -j 2

bench: setup
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)

fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNIMBREL_FUZZ=ON -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF -DNIMBREL_WINDOW=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

install: build
	cmake --install build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-test build-bench build-fuzz
