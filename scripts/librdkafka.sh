#!/usr/bin/env bash
# Provides librdkafka 2.10 or newer for the build, and prints its install prefix.
#
#   bash scripts/librdkafka.sh          build it into the cache when no usable one is there
#   bash scripts/librdkafka.sh prefix   print the prefix of the cached build (exit 1 when none)
#
# A system librdkafka of 2.10 or newer (pkg-config rdkafka) needs nothing: the build takes it and
# this script says so. Otherwise the source comes from Debian's own librdkafka source package of a
# suite newer than the machine's (bookworm has 2.0.2), fetched through the Debian mirror that the
# machine's apt sources already name and checked by apt against that suite's signed index. apt runs
# with a private sources folder, lists folder and cache, so the system's apt set-up is untouched.
# The build uses the package's upstream tarball (Debian's patches expect an external nanopb; the
# upstream tree carries its generated files) and lands in
#   ${QAVREL_RDKAFKA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qavrel}/librdkafka-VERSION
# with SSL, SASL (PLAIN, SCRAM, OAUTHBEARER, GSSAPI), gzip, snappy, LZ4 and zstd compression,
# CRC32C, HDR histograms, plugins and C11 threads. CMakeLists.txt links that build statically, so
# the add-on needs no library path at run time. A second run finds the cache and takes no time.
#
# Needs: apt-get, a C compiler, make, and the development files of OpenSSL, zlib, LZ4, zstd and
# Cyrus SASL (scripts/bootstrap.sh installs them).
set -euo pipefail

minimum=2.10.0
cache="${QAVREL_RDKAFKA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qavrel}"
suites=(unstable testing)

die() { echo "librdkafka.sh: $*" >&2; exit 1; }

# 0 when version $1 >= version $2
version_at_least() { [[ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" == "$2" ]]; }

# The newest complete build in the cache that is new enough.
cached_prefix() {
  local dir best="" version
  shopt -s nullglob
  for dir in "$cache"/librdkafka-*; do
    [[ -f "$dir/.complete" && -f "$dir/lib/pkgconfig/rdkafka-static.pc" ]] || continue
    version="${dir##*/librdkafka-}"
    version_at_least "$version" "$minimum" || continue
    if [[ -z "$best" ]] || version_at_least "$version" "${best##*/librdkafka-}"; then best="$dir"; fi
  done
  shopt -u nullglob
  [[ -n "$best" ]] && echo "$best"
}

system_version() {
  command -v pkg-config >/dev/null 2>&1 || return 1
  PKG_CONFIG_PATH= pkg-config --modversion rdkafka 2>/dev/null
}

# The Debian mirrors named by the machine's apt sources, one-line and deb822 forms alike; the
# security archive holds no librdkafka.
debian_mirrors() {
  {
    shopt -s nullglob
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f "$file" ]] || continue
      sed -n -E 's/^[[:space:]]*deb(-src)?[[:space:]]+(\[[^]]*\][[:space:]]+)?([a-z]+:[^[:space:]]+).*/\3/p' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
      sed -n -E 's/^URIs:[[:space:]]*//p' "$file" | tr ' ' '\n'
    done
    shopt -u nullglob
  } | grep -E '/debian/?$' | grep -v -- '-security' | awk '!seen[$0]++'
}

fetch_source() { # WORK -> prints the version fetched, leaves the files in WORK/dl
  local work="$1" mirror suite keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local apt_options full version
  [[ -f "$keyring" ]] || die "Debian's archive keyring ($keyring) is missing: apt-get install debian-archive-keyring"
  mkdir -p "$work/apt/sources" "$work/apt/preferences" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/dl"
  apt_options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/sources"
               -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
               -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts="$work/apt/preferences"
               -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
  mirror="$(debian_mirrors | head -n 1)"
  [[ -n "$mirror" ]] || die "no Debian mirror in the apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d)"
  for suite in "${suites[@]}"; do
    cat >>"$work/apt/sources/librdkafka.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: $suite
Components: main
Signed-By: $keyring

EOF
  done
  apt-get "${apt_options[@]}" -qq update >&2 || die "apt-get update of the source index failed"
  full="$(apt-cache "${apt_options[@]}" showsrc librdkafka 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | tail -n 1)"
  [[ -n "$full" ]] || die "no librdkafka source package in ${suites[*]}"
  version="${full#*:}"
  version="${version%-*}"
  version_at_least "$version" "$minimum" || die "the newest librdkafka source package is $version; $minimum or newer is needed"
  (cd "$work/dl" && apt-get "${apt_options[@]}" -qq source --download-only "librdkafka=$full") >&2 ||
    die "apt-get source librdkafka=$full failed"
  echo "$version"
}

build() {
  local version tarball prefix jobs started=$SECONDS
  command -v apt-get >/dev/null 2>&1 || die "apt-get is missing: install librdkafka $minimum or newer with its development files (pkg-config rdkafka) instead"
  mkdir -p "$cache"
  work="$(mktemp -d "$cache/.build.XXXXXX")"
  trap 'rm -rf "${work:-}"' EXIT
  version="$(fetch_source "$work")"
  prefix="$cache/librdkafka-$version"
  if [[ -f "$prefix/.complete" ]]; then echo "$prefix"; return 0; fi
  tarball="$(find "$work/dl" -maxdepth 1 -name "librdkafka_${version}.orig.tar.*" | head -n 1)"
  [[ -n "$tarball" ]] || die "the source package of librdkafka $version has no upstream tarball"
  echo "librdkafka.sh: building librdkafka $version into $prefix" >&2
  mkdir -p "$work/src"
  tar -xf "$tarball" -C "$work/src" --strip-components=1
  jobs="$(nproc 2>/dev/null || echo 2)"
  rm -rf "$prefix.tmp"
  (
    cd "$work/src"
    ./configure --prefix="$prefix" --enable-ssl --enable-gssapi --enable-zlib --enable-zstd \
      --enable-lz4-ext --enable-c11threads --disable-curl >"$work/configure.log" 2>&1 ||
      { tail -n 40 "$work/configure.log" >&2; exit 1; }
    make -j"$jobs" libs >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
    make install DESTDIR="$prefix.tmp" >"$work/install.log" 2>&1 ||
      { tail -n 40 "$work/install.log" >&2; exit 1; }
  ) || die "building librdkafka $version failed (logs above)"
  rm -rf "$prefix"
  mv "$prefix.tmp$prefix" "$prefix"
  rm -rf "$prefix.tmp"
  touch "$prefix/.complete"
  echo "librdkafka.sh: librdkafka $version built in $((SECONDS - started))s" >&2
  echo "$prefix"
}

case "${1:-}" in
  prefix) cached_prefix || exit 1 ;;
  "")
    if version="$(system_version)" && version_at_least "$version" "$minimum"; then
      echo "librdkafka.sh: the system's librdkafka $version is used" >&2
      exit 0
    fi
    if prefix="$(cached_prefix)"; then echo "$prefix"; exit 0; fi
    mkdir -p "$cache"
    # Two runs may start at once; the second waits for the first one's build and takes it.
    exec 9>"$cache/.librdkafka.lock"
    flock 9
    if prefix="$(cached_prefix)"; then echo "$prefix"; exit 0; fi
    build
    ;;
  *) die "usage: librdkafka.sh [prefix]" ;;
esac
