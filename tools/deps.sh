#!/bin/bash
# Installs what a fresh Debian 12 machine lacks for building and testing
# Vexor, fetches the sources of the two libraries the kernel compiles in
# (zlib, LZO) from Debian's source packages into .deps/, and Debian's mipsel
# binary packages that user-space tests run as clients into .deps/mipsel/.
# Does nothing that is already done, so every make target may call it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"

packages=(clang lld llvm cmake ninja-build make python3 qemu-system-mips
          googletest libgtest-dev gdb-multiarch cpio dpkg-dev
          e2fsprogs dosfstools mtools xorriso mtd-utils fdisk qemu-user xz-utils)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

apt_updated=0
apt_update() {
  if [ $apt_updated = 0 ]; then apt-get update -qq; apt_updated=1; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages come from the same archive as the binaries: a deb-src entry
# is derived from the machine's own apt sources (security suites carry no
# sources, so they are left out).
src_list=/etc/apt/sources.list.d/vexor-deb-src.sources
derive_src_list() {
  local out="" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$src_list" ] && continue
    out+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" } /Types:[^\n]*deb/ && !/security/' "$f" |
           sed 's/^Types:.*/Types: deb-src/')
    out+=$'\n'
  done
  local one_line=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    one_line+=$(grep -E '^deb[[:space:]]' "$f" | grep -v security | sed 's/^deb[[:space:]]/deb-src /' || true)
    one_line+=$'\n'
  done
  if [ -n "${out//[$'\n']/}" ]; then
    printf '%s' "$out" > "$src_list"
  elif [ -n "${one_line//[$'\n']/}" ]; then
    src_list=/etc/apt/sources.list.d/vexor-deb-src.list
    printf '%s' "$one_line" > "$src_list"
  else
    echo "deps: no apt sources to derive a deb-src entry from" >&2
    exit 1
  fi
}

fetch_source() {   # package, folder name under .deps
  local pkg=$1 name=$2
  [ -f "$deps/$name/.fetched" ] && return 0
  local tmp
  tmp=$(mktemp -d "$deps/.fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get source -qq "$pkg" >/dev/null 2>&1); then
    derive_src_list
    apt_updated=0
    apt_update
    (cd "$tmp" && apt-get source -qq "$pkg" >/dev/null 2>&1) ||
      { echo "deps: apt-get source $pkg failed" >&2; exit 1; }
  fi
  local dir
  dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$dir" ] || { echo "deps: apt-get source $pkg unpacked nothing" >&2; exit 1; }
  rm -rf "${deps:?}/$name"
  mv "$dir" "$deps/$name"
  rm -rf "$tmp"
  touch "$deps/$name/.fetched"
  echo "deps: fetched $pkg into .deps/$name"
}

mkdir -p "$deps"
fetch_source zlib zlib
fetch_source lzo2 lzo2

# Debian's mipsel binary packages: busybox (static), and dynamically linked
# programs with everything they need, the C library among it: xz, and the
# tracer and debugger server that the tracing tests run.  A
# private apt state for the foreign architecture (lists, cache, an empty
# status) leaves the host's own package configuration as it is.  The
# packages are unpacked, not installed, into .deps/mipsel/root, with the
# links of the merged /usr layout; .deps/mipsel/debs keeps the archives.
# A new set is unpacked beside the old one and takes its place at the end,
# so that a build reading the old set meanwhile never sees half of one.
mipsel_packages=(busybox-static xz-utils strace gdbserver)
fetch_mipsel() {
  local dir="$deps/mipsel"
  local want="${mipsel_packages[*]}"
  [ -f "$dir/.fetched" ] && [ "$(cat "$dir/.fetched")" = "$want" ] && return 0
  local state="$dir/apt"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  local A=(-o APT::Architecture=mipsel -o APT::Architectures::=mipsel
           -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache"
           -o Dir::State::status=/dev/null)
  apt-get "${A[@]}" update -qq
  # Everything the programs need, real packages only (apt-cache prints
  # virtual ones in angle brackets).
  local all
  all=$(apt-cache "${A[@]}" depends --recurse --no-recommends --no-suggests \
          --no-conflicts --no-breaks --no-replaces --no-enhances "${mipsel_packages[@]}" |
        grep -v '^ ' | grep -v '^<' | sort -u)
  local debs="$dir/debs.new" root="$dir/root.new"
  rm -rf "$debs" "$root"
  mkdir -p "$debs" "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib"
  # shellcheck disable=SC2086
  (cd "$debs" && apt-get "${A[@]}" download -qq $all 2>&1 | grep -v unsandboxed || true)
  local pkg
  for pkg in $all; do
    compgen -G "$debs/${pkg}_*_*.deb" >/dev/null ||
      { echo "deps: apt-get download of mipsel $pkg failed" >&2; exit 1; }
  done
  local deb n=0
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root"
    n=$((n + 1))
  done
  [ $n -gt 0 ] || { echo "deps: no mipsel packages downloaded" >&2; exit 1; }
  # The merged /usr layout: what the packages put under /bin, /sbin and
  # /lib moves below /usr, and the three become links.
  local l
  for l in bin sbin lib; do
    if [ -d "$root/$l" ] && [ ! -L "$root/$l" ]; then
      cp -a "$root/$l/." "$root/usr/$l/"
      rm -rf "${root:?}/$l"
    fi
    ln -sfn "usr/$l" "$root/$l"
  done
  rm -rf "$dir/debs.old" "$dir/root.old"
  [ -e "$dir/root" ] && mv "$dir/root" "$dir/root.old"
  [ -e "$dir/debs" ] && mv "$dir/debs" "$dir/debs.old"
  mv "$root" "$dir/root"
  mv "$debs" "$dir/debs"
  rm -rf "$dir/debs.old" "$dir/root.old"
  printf '%s' "$want" > "$dir/.fetched"
  echo "deps: unpacked $n mipsel packages into .deps/mipsel/root"
}
fetch_mipsel
