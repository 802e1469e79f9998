#!/usr/bin/env bash
# Installs the npm packages pinned by PACKAGE_DIR's package.json and package-lock.json into
# DESTINATION with `npm ci`, unless DESTINATION already holds this very lockfile's install: a build
# tree that has it does not download and unpack it again (chDB is 170 MB to download, 543 MB
# unpacked). npm's own cache (~/.npm) serves a second build tree without a download. REQUIRED, a
# path inside DESTINATION, must exist afterwards.
#
#   npm_ci.sh PACKAGE_DIR DESTINATION REQUIRED
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 PACKAGE_DIR DESTINATION REQUIRED" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
destination=$2
required=$destination/$3
stamp=$destination/installed.sha256

wanted=$(cat "$source_dir/package.json" "$source_dir/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(<"$stamp") == "$wanted" && -e $required ]]; then
  echo "npm: $required is the locked version already"
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "npm: npm is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
mkdir -p "$destination"
rm -f "$stamp"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$destination/"
cd "$destination"
npm ci --no-audit --no-fund --ignore-scripts
if [[ ! -e $required ]]; then
  echo "npm: npm ci finished but $required is not there" >&2
  exit 1
fi
echo "$wanted" >"$stamp"
echo "npm: installed $required"
