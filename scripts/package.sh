#!/usr/bin/env bash
# Builds the two Debian packages from a built tree (default build/release), checks them with
# lintian, checks the systemd unit, and runs the programs from the packages unpacked into a
# temporary root (never installed into this machine): --version, --help, the man pages, the
# completions, and a short real run of quillet against the unpacked server with TLS on.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== packages" >&2
(cd "$build" && cpack -G DEB -B "$work/debs" >&2)
debs=("$work"/debs/*.deb)
((${#debs[@]} == 2)) || { echo "package: expected two .deb files, got ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "-- $(basename "$deb")" >&2
  dpkg-deb --field "$deb" Package Version Depends >&2
done

echo "== lintian" >&2
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >&2

root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
bin=$root/usr/bin

echo "== systemd unit" >&2
unit=$root/usr/lib/systemd/system/quillet-server.service
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure: $exposure" >&2
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e < 2.0) }' || { echo "package: the unit's exposure is not under 2.0" >&2; exit 1; }
mkdir -p "$work/unit"
sed "s#^ExecStart=[^ ]*#ExecStart=$bin/quillet-server#" "$unit" >"$work/unit/quillet-server.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/quillet-server.service" >&2

echo "== programs" >&2
"$bin/quillet" --version
"$bin/quillet-server" --help >/dev/null
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "package: $page: $warnings" >&2; exit 1; }
done
bash --norc -c "source $root/usr/share/bash-completion/completions/quillet && complete -p quillet" >/dev/null
zsh -f -c "autoload -U compinit && compinit -u -d $work/zcompdump && source $root/usr/share/zsh/vendor-completions/_quillet"
fish --no-config -c "source $root/usr/share/fish/vendor_completions.d/quillet.fish"

# A short real run with TLS on: a certificate made here, trusted by quillet through SSL_CERT_FILE.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$bin/quillet-server" --listen 127.0.0.1:0 --data-dir "$work/data" --tls-cert "$work/cert.pem" \
  --tls-key "$work/key.pem" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(https:[^ ]*\).*/\1/p' "$work/server.log")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n ${url:-} ]] || { echo "package: the unpacked server did not start with TLS:" >&2; cat "$work/server.log" >&2; exit 1; }
export SSL_CERT_FILE=$work/cert.pem QUILLET_CONFIG_PATH=$work/config.json
"$bin/quillet" auth init --server-url "$url" --workspace package >/dev/null
out=$(python3 -c 'print("SELECT * FROM t WHERE id IN (%s)" % ", ".join(map(str, range(2000))))' |
  "$bin/quillet" rewrite --format sql-script)
grep -q '^CREATE TEMPORARY TABLE quillet_in_1 ' <<<"$out" || { echo "package: the rewrite over TLS did not apply" >&2; exit 1; }
echo "package: both packages built, passed lintian and ran from an unpacked root over TLS" >&2
