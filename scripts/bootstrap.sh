#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing: the Debian packages, then
# librdkafka 2.10 or newer when the system has none (scripts/librdkafka.sh builds it from Debian's
# source package into a cache), then the npm packages of package-lock.json (whose install script
# builds the add-on). Safe to run again; silent when everything is already there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  libasio-dev libfmt-dev nlohmann-json3-dev libgtest-dev
  cmake ninja-build pkg-config ccache kcat g++ gcc make
  # What librdkafka is built with: TLS, SASL, compression.
  libssl-dev libsasl2-dev zlib1g-dev liblz4-dev libzstd-dev debian-archive-keyring
  openjdk-17-jre-headless maven
)

missing=()
for package in "${debian_packages[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == installed ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  if ((EUID == 0)); then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "bootstrap: missing Debian packages (${missing[*]}) and no root rights to install them" >&2
    exit 1
  fi
  echo "bootstrap: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$root/scripts/librdkafka.sh" >/dev/null

cd "$root"
# npm ci wipes node_modules and installs the locked tree: needed when there is none yet or the lock
# changed after the last install (npm rewrites node_modules/.package-lock.json on each install).
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "bootstrap: npm ci"
  npm ci --no-audit --no-fund
fi
