#!/usr/bin/env bash
# Installs what the station's build and tests need on Debian 12. Idempotent: only missing packages are installed.
# Runs as root (or with sudo available). Safe to run with no terminal attached.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev libzip-dev libxlsxwriter-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # map tiles: the HTTPS client, and OpenSSL for the tile tests' own TLS server and certificate
  libcurl4-openssl-dev libssl-dev
  # MQTT: the client library, and the broker and its command-line clients for the tests and benchmarks
  libmosquitto-dev mosquitto mosquitto-clients
  # test fixtures
  sqlite3 unzip python3-openpyxl zbar-tools socat
  # web client build and browser tests
  nodejs chromium chromium-l10n fonts-noto-cjk fonts-noto-color-emoji
  # libFuzzer targets (cmake -DVANTOR_FUZZ=ON with clang)
  clang libclang-rt-dev
  # the telemetry worker's WebAssembly module (clang++ --target=wasm32-wasi)
  lld wasi-libc libc++-dev-wasm32 libclang-rt-dev-wasm32
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f web-ui/package-lock.json ]; then
  (cd web-ui && { [ -d node_modules ] && npm ls --silent >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi
