#!/usr/bin/env bash
# The Debian 13 lane, run from a Debian 12 (or 13) host as root: a Debian 13
# root made with debootstrap from the archive the host's own apt sources name,
# and inside it the default preset built, the Linux suite (package test
# included) run, the +deb13 package built, installed and one dry cycle of the
# installed agent run.
#
# The root stays in build-deb13/root between runs of this checkout, so a
# second run only refreshes the sources and rebuilds what changed. The .debs
# and the compiler cache live outside the checkout (KAVRO_DEB13_CACHE, default
# /var/cache/kavro-deb13): they only save downloads and compiles, and a
# machine without them starts from nothing.
#
# Everything runs in a private mount and PID namespace, so whatever the lane
# mounts, and every process it leaves, goes when it ends, however it ends; the
# exit trap unmounts explicitly as well.
#
#   scripts/deb13-lane.sh [prepare|check|all]      (default: all)
#   scripts/deb13-lane.sh run COMMAND...            (a command in the root)
# prepare makes or refreshes the root, its packages and the sources and
# builds (mostly downloads and compiles: the test command runs it beside the
# host's lanes); check runs the suite, the package and the installed agent.
# KAVRO_DEB13_FRESH=1 makes the root anew.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
area=$top/build-deb13
root=$area/root
cache=${KAVRO_DEB13_CACHE:-/var/cache/kavro-deb13}
phase=${1:-all}
case "$phase" in
  prepare|check|all|run) ;;
  *) echo "usage: $0 [prepare|check|all] | run COMMAND..." >&2; exit 2 ;;
esac

if [ "${KAVRO_DEB13_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "the Debian 13 lane needs root (debootstrap, chroot)" >&2; exit 1; }
  KAVRO_DEB13_INSIDE=1 exec unshare --mount --pid --fork --kill-child --propagation private -- \
    bash "$top/scripts/deb13-lane.sh" "$@"
fi
shift || true

# The Debian archive of the host's apt sources: the first deb entry for the
# host's own release (one-line .list files and deb822 .sources files).
debian_archive() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v c="$codename" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == c) print $i }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" } {
        types = uris = suites = ""; enabled = "yes"
        for (n = 1; n <= NF; n++) {
          if ($n ~ /^#/) continue
          split($n, kv, ":"); key = tolower(kv[1]); val = substr($n, length(kv[1]) + 2)
          gsub(/^[ \t]+|[ \t]+$/, "", val)
          if (key == "types") types = val; else if (key == "uris") uris = val
          else if (key == "suites") suites = val; else if (key == "enabled") enabled = tolower(val)
        }
        if (enabled != "no" && (" " types " ") ~ / deb / && (" " suites " ") ~ (" " c " ")) {
          split(uris, u, " "); print u[1] } }'
  } | head -n 1
}

# Nothing is deleted below a folder something is mounted on.
no_mounts_below() {
  if grep -qF " $1/" /proc/self/mountinfo || grep -qF " $1 " /proc/self/mountinfo; then
    echo "refusing to delete $1: something is mounted below it" >&2
    exit 1
  fi
}

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
}
trap cleanup EXIT
mnt() {  # mnt <mount options...> <target>
  mount "$@"
  mounted+=("${!#}")
}

step() { printf -- '--- %s (at %d s)\n' "$*" "$SECONDS"; }
preparing() { [ "$phase" = prepare ] || [ "$phase" = all ]; }
checking() { [ "$phase" = check ] || [ "$phase" = all ]; }

mkdir -p "$area" "$cache/debs" "$cache/ccache"
if preparing && { [ "${KAVRO_DEB13_FRESH:-0}" = 1 ] || [ ! -e "$root/.kavro-root-ready" ]; }; then
  archive=$(debian_archive)
  [ -n "$archive" ] || { echo "no Debian archive found in the host's apt sources" >&2; exit 1; }
  step "debootstrap trixie from $archive"
  no_mounts_below "$root"
  no_mounts_below "$root.new"
  rm -rf "$root" "$root.new"
  debootstrap --variant=minbase --cache-dir="$cache/debs" trixie "$root.new" "$archive" \
    >"$area/debootstrap.log" 2>&1 || { tail -n 30 "$area/debootstrap.log"; exit 1; }
  mv "$root.new" "$root"
  touch "$root/.kavro-root-ready"
fi
[ -e "$root/.kavro-root-ready" ] || { echo "no Debian 13 root yet: run $0 prepare" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"

# / a mount point of its own, so the package test can remount it read-only
# for the sandboxed run, as on a host.
mnt --bind "$root" "$root"
mnt -t proc proc "$root/proc"
mnt -t sysfs sysfs "$root/sys"
mnt --bind /dev "$root/dev"
mnt -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mnt -t tmpfs tmpfs "$root/dev/shm"
mkdir -p "$root/var/cache/ccache"
mnt --bind "$cache/ccache" "$root/var/cache/ccache"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM="${TERM:-dumb}" CCACHE_DIR=/var/cache/ccache \
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime \
    DEBIAN_FRONTEND=noninteractive "$@"
}
src=$root/kavro
if [ "$phase" = run ]; then
  in_root "$@"
  exit
fi

if preparing; then
  # The checkout's files (not its build folders) under /kavro; the build
  # folder there stays, so only what changed is rebuilt.
  step "sources into the root"
  mkdir -p "$src"
  find "$src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
  if [ -e .git ] && command -v git >/dev/null; then
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar --null -T - -c | tar -x -C "$src"
  else
    tar -c --exclude='./build*' --exclude=./.git --exclude=./out . | tar -x -C "$src"
  fi
  # aedes for the interoperation tests as the host's install left it (plain
  # JavaScript at the lock file's versions), so the root needs no registry
  # over TLS, whose certificate authorities only the host may trust; without
  # it install-deps.sh runs npm ci in the root.
  brokers=tests/brokers
  if cmp -s "$brokers/package-lock.json" "$brokers/node_modules/.kavro-installed-lock"; then
    cp -a "$brokers/node_modules" "$src/$brokers/"
  fi

  # Downloaded packages outlive the root in the cache.
  step "packages of Debian 13"
  archives=$root/var/cache/apt/archives
  cp -n "$cache"/debs/*.deb "$archives"/ 2>/dev/null || true
  in_root bash /kavro/scripts/install-deps.sh suite
  cp -n "$archives"/*.deb "$cache/debs/" 2>/dev/null || true

  step "build (default preset, GCC $(in_root gcc -dumpversion))"
  in_root bash -c 'cd /kavro && cmake --preset default -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null &&
    cmake --build --preset default -j2'
fi

if checking; then
  [ -x "$src/build/kavro-metrics" ] || { echo "nothing built in the root yet: run $0 prepare" >&2; exit 1; }
  step "Linux suite"
  in_root bash -c 'cd /kavro && ctest --preset default'

  step "package, installed, one dry cycle"
  in_root bash -c 'cd /kavro/build && rm -f kavro-metrics_*.deb && cpack -G DEB >cpack.log 2>&1 ||
    { cat cpack.log; exit 1; }'
  deb=$(cd "$src/build" && ls kavro-metrics_*+deb13_*.deb)
  in_root dpkg -i "/kavro/build/$deb" >"$area/dpkg.log" 2>&1 || { cat "$area/dpkg.log"; exit 1; }
  out=$(in_root /usr/bin/kavro-metrics -config '' -dry-run-once 2>&1) || { echo "$out"; exit 1; }
  in_root dpkg -P kavro-metrics >/dev/null
  grep -q 'publish topic=[^ ]*/mem/total payload=' <<<"$out" || { echo "$out"; exit 1; }
  echo "installed agent, one dry cycle: $(grep -c 'publish topic=' <<<"$out") figures"
  cp "$src/build/$deb" "$area/"
  dpkg-deb -f "$area/$deb" Package Version Depends
  step "Debian 13 lane passed: build-deb13/$deb"
fi
