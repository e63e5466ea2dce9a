#!/bin/bash
# install_test.sh <build dir> <source dir> <work dir>
# Installs the build into a fresh prefix, checks what landed there, then
# builds and runs a user's programs on it through the CMake package and
# through pkg-config, and configures a project that takes the source tree
# in with add_subdirectory (without GoogleTest).
set -euo pipefail
build=$1
src=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name libQvONCRPC.so)")
[ -d "$libdir" ] || fail "libQvONCRPC.so not installed"
for f in "$libdir"/libQvONCRPC.so.1 "$libdir"/libQvErrorHandling.so.1 \
    "$prefix"/include/QvONCRPC/clnt.h "$prefix"/include/QvONCRPC/version.h \
    "$prefix"/include/QvONCRPC/diagnostics.h "$prefix"/include/QvErrorHandling/QvExport.h \
    "$prefix"/include/QvONCRPC/classic/rpc/rpc.h \
    "$libdir"/cmake/QvONCRPC/QvONCRPCConfig.cmake \
    "$libdir"/cmake/QvONCRPC/QvONCRPCConfigVersion.cmake \
    "$libdir"/pkgconfig/QvONCRPC.pc "$libdir"/pkgconfig/QvErrorHandling.pc \
    "$libdir"/pkgconfig/QvONCRPC-classic.pc; do
  [ -e "$f" ] || fail "not installed: $f"
done
# RUNPATH: none, or only the library's own directory.
for lib in libQvONCRPC.so libQvErrorHandling.so; do
  paths=$(readelf -d "$libdir/$lib" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ -z "$paths" ] || [ "$paths" = '$ORIGIN' ] || fail "$lib carries RUNPATH $paths"
done
[ -e "$prefix/include/rpc/rpc.h" ] && fail "classic headers outside their own directory"

# The tool with its manual page and bash completion; it finds the libraries
# from where it lies.
for f in "$prefix/bin/qvtool" "$prefix/share/man/man1/qvtool.1" \
    "$prefix/share/bash-completion/completions/qvtool"; do
  [ -e "$f" ] || fail "not installed: $f"
done
env -u LD_LIBRARY_PATH "$prefix/bin/qvtool" --version | grep -q '^qvtool [0-9]' ||
  fail "the installed qvtool does not run"

run_all() {  # directory with the three programs
  "$1/rpc_add" >"$work/rpc_add.out" || fail "rpc_add in $1"
  grep -q "tcp: add(20, 22) = 42" "$work/rpc_add.out" || fail "rpc_add output in $1"
  "$1/version_check" || fail "version_check in $1"
  "$1/classic_xdr" || fail "classic_xdr in $1"
}

# CMake package.
consumer=$src/tests/install/consumer
cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQV_EXAMPLES="$src/examples" >"$work/cmake.log"
cmake --build "$work/cmake" -j4 >>"$work/cmake.log"
run_all "$work/cmake"
# The version file refuses another major version.
if cmake -S "$consumer" -B "$work/cmake2" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQV_EXAMPLES="$src/examples" -DQV_REQUIRE_VERSION=2 >"$work/cmake2.log" 2>&1; then
  fail "find_package(QvONCRPC 2) accepted version 1"
fi

# pkg-config, with the libraries found through LD_LIBRARY_PATH.
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$work/pc"
# shellcheck disable=SC2046
g++ -std=c++20 -pthread "$src/examples/rpc_add.cc" -o "$work/pc/rpc_add" \
    $(pkg-config --cflags --libs QvONCRPC)
g++ -std=c++20 "$consumer/version_check.cc" -o "$work/pc/version_check" \
    $(pkg-config --cflags --libs QvONCRPC)
gcc "$consumer/classic_xdr.c" -o "$work/pc/classic_xdr" \
    $(pkg-config --cflags --libs QvONCRPC-classic)
LD_LIBRARY_PATH=$libdir run_all "$work/pc"

# add_subdirectory: the namespaced aliases exist and GoogleTest is not
# looked for (its lookup is disabled here).
cmake -S "$consumer" -B "$work/subdir" -DQV_SOURCE="$src" -DQV_EXAMPLES="$src/examples" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/subdir.log" 2>&1 ||
  fail "add_subdirectory configuration failed (see $work/subdir.log)"
grep -q '^QV_BUILD_TESTS:BOOL=OFF' "$work/subdir/CMakeCache.txt" || fail "tests default on"

# Two rpcgen stub sets in one process, one on libtirpc and one on the
# installed library, each in a shared library built with
# -fvisibility=hidden: each side keeps its own stubs and its own library.
if command -v rpcgen >/dev/null && [ -e /usr/include/tirpc/rpc/rpc.h ]; then
  two=$work/two
  mkdir -p "$two"
  cp "$src/tests/install/two_stub_sets/"* "$two/"
  (cd "$two" && rpcgen -h greet.x -o greet.h && rpcgen -c greet.x -o greet_xdr.c &&
     rpcgen -l greet.x -o greet_clnt.c) || fail "rpcgen"
  stubs=("$two/side.c" "$two/greet_clnt.c" "$two/greet_xdr.c")
  gcc -shared -fPIC -fvisibility=hidden -DSIDE=side_tirpc -I/usr/include/tirpc "${stubs[@]}" \
      -o "$two/libtirpcside.so" -ltirpc 2>"$two/build.log" || fail "libtirpc side"
  # shellcheck disable=SC2046
  gcc -shared -fPIC -fvisibility=hidden -DSIDE=side_qv "${stubs[@]}" -o "$two/libqvside.so" \
      $(pkg-config --cflags QvONCRPC-classic) $(pkg-config --libs QvONCRPC) \
      2>>"$two/build.log" || fail "QvONCRPC side"
  gcc "$two/main.c" -o "$two/main" -L"$two" -ltirpcside -lqvside -Wl,-rpath-link,"$libdir" ||
    fail "two stub sets"
  LD_LIBRARY_PATH=$two:$libdir "$two/main" >"$two/out" || fail "$(cat "$two/out")"
  grep -q "QvONCRPC side: create: RPC: Unknown protocol" "$two/out" || fail "$(cat "$two/out")"
  LD_LIBRARY_PATH=$two:$libdir LD_DEBUG=bindings "$two/main" 2>"$two/bindings" >/dev/null
  grep -q "libqvside.so.*clnt_create' \[QVONCRPC_1\]" "$two/bindings" ||
    fail "the QvONCRPC side's clnt_create is not the library's"
else
  echo "two stub sets: skipped (needs rpcgen and libtirpc-dev)"
fi

echo "install test passed"
