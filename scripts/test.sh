#!/usr/bin/env bash
# Sets up, builds and runs every test (C++ unit and black-box tests, web unit and browser tests) under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
exec ctest --test-dir build --output-on-failure -j2
