#!/usr/bin/env bash
# Sets up, builds and starts the station. Data lives in ./station-data unless --data-root is given.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vantor-registry
if [ "$#" -eq 0 ]; then
  set -- --data-root station-data
fi
exec ./build/vantor-registry "$@"
