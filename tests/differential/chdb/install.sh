#!/usr/bin/env bash
# Installs the pinned chDB (package.json + package-lock.json beside this script) into DESTINATION
# with `npm ci`, unless DESTINATION already holds this very lockfile's install: a build tree that
# has it does not download 170 MB and unpack 543 MB again. npm's own cache (~/.npm) serves a
# second build tree without a download.
#
#   install.sh DESTINATION
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 DESTINATION" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
destination=$1
library=$destination/node_modules/@chdb/lib-linux-x64-gnu/libchdb.so
stamp=$destination/installed.sha256

wanted=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(<"$stamp") == "$wanted" && -f $library ]]; then
  echo "chdb: $library is the locked version already"
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "chdb: npm is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
mkdir -p "$destination"
rm -f "$stamp"
cp "$here/package.json" "$here/package-lock.json" "$destination/"
cd "$destination"
npm ci --no-audit --no-fund --ignore-scripts
if [[ ! -f $library ]]; then
  echo "chdb: npm ci finished but $library is not there" >&2
  exit 1
fi
echo "$wanted" >"$stamp"
echo "chdb: installed $library"
