# Drives the CMake presets; see README.md.
.PHONY: all build test check-asan demo clean

all: build

build:
	cmake --preset default
	cmake --build --preset default

test:
	cmake --workflow --preset default

check-asan:
	cmake --workflow --preset asan

demo: build
	./examples/demo.sh build/default

clean:
	rm -rf build
