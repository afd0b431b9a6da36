#!/usr/bin/env bash
# Sets up, builds and runs every test (C++ unit and black-box tests, web unit and browser tests) under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# A compiler cache, when one is installed, lets a second checkout of the same sources reuse the first one's objects.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build
# The fuzz targets need clang: a second build of only those (every library instrumented), whose CTest entries run
# each target for a few seconds from its seed corpus.
fuzz=0
if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" -DVANTOR_FUZZ=ON -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCHMARKS=OFF
  cmake --build build-fuzz --target vantor_fuzz
  fuzz=1
fi
status=0
ctest --test-dir build --output-on-failure -j2 || status=$?
if [ "$fuzz" = 1 ]; then
  ctest --test-dir build-fuzz --output-on-failure -j2 || status=$?
fi
exit "$status"
