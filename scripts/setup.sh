#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev
  libboost1.81-dev
  libssl-dev zlib1g-dev
  libicu-dev
  libsimdjson-dev
  libtomlplusplus-dev
  libsqlite3-dev
  postgresql libpq-dev
  haproxy
  clickhouse-server
  libbenchmark-dev
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  python3 openssl
  hyperfine jq curl wrk
  bash-completion zsh fish man-db
  lintian dpkg-dev libsystemd-dev
)

# npm installs chDB (tests/differential/chdb) for the ClickHouse differential tests. Debian's
# packages only where there is no node or npm yet: Debian's npm conflicts with the npm that
# comes with an installed Node.js.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
