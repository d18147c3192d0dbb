#!/usr/bin/env bash
# Usage: installTest.sh CMAKE BUILD_DIR SOURCE_DIR CC CXX
# Installs BUILD_DIR into a fresh prefix, builds examples/c/hello.c through
# pkg-config and examples/cpp/hello.cpp through find_package against it, and
# runs both in a scratch folder.
set -euo pipefail
cmake_cmd=$1 build=$2 src=$3 cc=$4 cxx=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/trel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

"$cmake_cmd" --install "$build" --prefix "$prefix" >"$work/install.out" ||
  { cat "$work/install.out" >&2; fail "cmake --install failed"; }

# What a user of the package finds under the prefix.
pc=$(find "$prefix" -name trel.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no trel.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in include/trel.h include/trel.hpp bin/treldump; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
for f in libtrel.so libtrel.so.1 libtrel.so.1.0.0 libtrel.a cmake/trel/trelConfig.cmake \
         cmake/trel/trelConfigVersion.cmake cmake/trel/trelTargets.cmake; do
  [ -e "$libdir/$f" ] || fail "missing $libdir/$f"
done
[ ! -e "$prefix/include/trelInternal.h" ] || fail "an internal header was installed"
soname=$(readelf -d "$libdir/libtrel.so.1.0.0" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ "$soname" = libtrel.so.1 ] || fail "SONAME is '$soname'"
for tool in trelcreate trelwrite treltail trelinfo; do
  if [ -x "$build/src/toolkit/treltools/$tool/$tool" ]; then
    [ -x "$prefix/bin/$tool" ] || fail "tool $tool was built but not installed"
  fi
done

# C through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs trel) || fail "pkg-config does not know trel"
case "$flags" in *"-I$prefix/include"*) ;; *) fail "pkg-config flags '$flags' miss the prefix" ;; esac
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$src/examples/c/hello.c" -o "$work/hello_c" \
  $flags -Wl,-rpath,"$libdir"

# C++ through find_package, and the spdlog sink as its component when built.
spdlog_args=()
[ ! -e "$libdir/cmake/trel/trelSpdlogTargets.cmake" ] ||
  spdlog_args=(-DSPDLOG_SOURCE="$src/examples/spdlog/hello.cpp")
[ -e "$prefix/include/trel/spdlog_sink.hpp" ] || fail "missing include/trel/spdlog_sink.hpp"
"$cmake_cmd" -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DHELLO_SOURCE="$src/examples/cpp/hello.cpp" "${spdlog_args[@]}" >"$work/consumer.out" ||
  { cat "$work/consumer.out" >&2; fail "the find_package consumer does not configure"; }
"$cmake_cmd" --build "$work/consumer" >>"$work/consumer.out" 2>&1 ||
  { cat "$work/consumer.out" >&2; fail "the find_package consumer does not build"; }

# Both must load the installed library, not the one in the build tree.
for exe in "$work/hello_c" "$work/consumer/hello"; do
  where=$(ldd "$exe" | awk '$1 ~ /^libtrel\.so/ { print $3 }')
  [ "$where" = "$libdir/libtrel.so.1" ] || fail "$exe loads libtrel from '$where'"
done

mkdir "$work/run"
cd "$work/run"
expect() {  # expect NAME EXPECTED-TEXT COMMAND...
  local name=$1 want=$2; shift 2
  local got
  got=$("$@") || fail "$name exited with status $?"
  [ "$got" = "$want" ] || fail "$name printed:
$got
instead of:
$want"
}

expect "C example" "1: hello, record 2
2: hello, record 3
3: hello, record 4
4: hello, record 5" "$work/hello_c" c.log

cxx_out="records 1 to 4:
  hello, record 2
  hello, record 3
  hello, record 4
  hello, record 5
record 0: Circular logging SOF."
expect "C++ example" "$cxx_out" "$work/consumer/hello" cpp.log
expect "C++ example, static" "$cxx_out" "$work/consumer/hello_static" cpp_static.log

hello_out="hello severity 6: service started
hello severity 4: disk 91% full"
if [ ${#spdlog_args[@]} -gt 0 ]; then
  expect "spdlog example" "$hello_out" "$work/consumer/hello_spdlog" spdlog.log
fi

# The Python package, in the site folder of the prefix; it finds the
# installed library by itself.
if [ -n "${TREL_PYTHON:-}" ]; then
  site=$(find "$prefix" -name __init__.py -path '*-packages/trel/*')
  [ -n "$site" ] || fail "the Python package was not installed"
  site=$(dirname "$(dirname "$site")")
  expect "Python example" "$hello_out" env -u LD_LIBRARY_PATH PYTHONPATH="$site" "$TREL_PYTHON" \
    "$src/examples/python/hello.py" python.log
  where=$(ldd "$site"/trel/_trel*.so | awk '$1 ~ /^libtrel\.so/ { print $3 }')
  [ "$(realpath "$where")" = "$(realpath "$libdir/libtrel.so.1")" ] || fail "the Python module loads libtrel from '$where'"
fi

# The installed dump command reads what the installed library wrote.
expect "installed treldump" "hello, record 2
hello, record 3
hello, record 4
hello, record 5" "$prefix/bin/treldump" cpp.log

echo "install test: prefix install, pkg-config and find_package consumers all work"
