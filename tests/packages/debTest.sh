#!/usr/bin/env bash
# Usage: debTest.sh SOURCE_DIR WORK_DIR CMAKE CC CXX
# Builds the packages with scripts/make_deb.sh (lintian included) into
# WORK_DIR, unpacks them with dpkg -x into a scratch root, and builds and
# runs the C, C++ and spdlog examples and the Python one against that root
# alone; the tools from the root read what they wrote.
set -euo pipefail
src=$1 work=$2 cmake_cmd=$3 cc=$4 cxx=$5
fail() { echo "package test: $*" >&2; exit 1; }

for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || { echo "package test: skipped, $tool is missing (scripts/setup.sh)"; exit 77; }
done

for p in libtrel1 libtrel-dev trel-tools python3-trel; do
  ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p is installed on this machine; the test needs it absent"
done

JOBS=${JOBS:-4} "$src/scripts/make_deb.sh" "$work/out" || fail "building or checking the packages failed"

root=$work/root
rm -rf "$root" "$work/run" "$work/consumer"
mkdir -p "$root" "$work/run"
for p in libtrel1 libtrel-dev trel-tools python3-trel; do
  deb=$(ls "$work"/out/${p}_*.deb) || fail "no package $p"
  dpkg -x "$deb" "$root"
done
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$arch
export LD_LIBRARY_PATH=$libdir

expect() {  # expect NAME EXPECTED-TEXT COMMAND...
  local name=$1 want=$2; shift 2
  local got
  got=$("$@") || fail "$name exited with status $?"
  [ "$got" = "$want" ] || fail "$name printed:
$got
instead of:
$want"
}
loads_root_lib() {
  local where
  where=$(ldd "$1" | awk '$1 ~ /^libtrel\.so/ { print $3 }')
  [ "$(realpath "$where")" = "$(realpath "$libdir/libtrel.so.1")" ] || fail "$1 loads libtrel from '$where'"
}

# C through pkg-config, its paths moved under the root.
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs trel) ||
  fail "pkg-config does not know trel"
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror "$src/examples/c/hello.c" -o "$work/hello_c" $flags
loads_root_lib "$work/hello_c"

# C++ and the spdlog sink through the CMake package.
"$cmake_cmd" -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DHELLO_SOURCE="$src/examples/cpp/hello.cpp" -DSPDLOG_SOURCE="$src/examples/spdlog/hello.cpp" \
  >"$work/consumer.out" 2>&1 || { cat "$work/consumer.out" >&2; fail "the CMake consumer does not configure"; }
"$cmake_cmd" --build "$work/consumer" >>"$work/consumer.out" 2>&1 ||
  { cat "$work/consumer.out" >&2; fail "the CMake consumer does not build"; }
grep -q "$root/usr/lib/$arch/cmake/trel" "$work/consumer/CMakeCache.txt" || fail "trel was found outside the root"
loads_root_lib "$work/consumer/hello"
loads_root_lib "$work/consumer/hello_spdlog"

cd "$work/run"
expect "C example" "1: hello, record 2
2: hello, record 3
3: hello, record 4
4: hello, record 5" "$work/hello_c" c.log
expect "C++ example" "records 1 to 4:
  hello, record 2
  hello, record 3
  hello, record 4
  hello, record 5
record 0: Circular logging SOF." "$work/consumer/hello" cpp.log
hello_out="hello severity 6: service started
hello severity 4: disk 91% full"
expect "spdlog example" "$hello_out" "$work/consumer/hello_spdlog" spdlog.log
expect "Python example" "$hello_out" env PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONNOUSERSITE=1 \
  /usr/bin/python3 "$src/examples/python/hello.py" python.log
expect "Python module's place" "$root/usr/lib/python3/dist-packages/trel/__init__.py" \
  env PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c 'import trel; print(trel.__file__)' 
loads_root_lib "$(ls "$root"/usr/lib/python3/dist-packages/trel/_trel*.so)"

# The packaged tools read what the packaged library wrote.
expect "packaged treldump" "hello, record 2
hello, record 3
hello, record 4
hello, record 5" "$root/usr/bin/treldump" cpp.log
"$root/usr/bin/trelwrite" -t pkg cpp.log "from the packaged trelwrite" || fail "trelwrite failed"
expect "packaged treltail" "from the packaged trelwrite" "$root/usr/bin/treltail" -n 1 -o cat cpp.log
for t in trelcreate trelwrite treltail trelinfo trelsyslogd trelship; do
  "$root/usr/bin/$t" --version >/dev/null || fail "$t --version failed"
  [ -e "$root/usr/share/man/man1/$t.1.gz" ] || fail "no man page for $t"
done
[ -e "$root/lib/systemd/system/trelsyslogd.service" ] || fail "no trelsyslogd unit"
grep -q '^ExecStart=/usr/bin/trelsyslogd ' "$root/lib/systemd/system/trelsyslogd.service" ||
  fail "the unit does not run /usr/bin/trelsyslogd"

echo "package test: built, lintian clean, and the examples build and run against the unpacked packages"
