# Sourced by the other scripts: what differs between the Debian releases the
# project builds on, chosen from /etc/os-release (or $KAVRO_OS_RELEASE, a
# root's copy). Sets:
#   debian_release  12 or 13, also the package's +debNN suffix
#   debian_codename bookworm or trixie
#   fuzz_clang      the clang version whose libFuzzer runtime Debian ships
# Any other system stops here with one line.
# shellcheck shell=bash
os_release="${KAVRO_OS_RELEASE:-/etc/os-release}"
debian_release=$(. "$os_release" && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}")
case "$debian_release" in
  12) debian_codename=bookworm fuzz_clang=14 ;;
  13) debian_codename=trixie fuzz_clang=19 ;;
  *) echo "Debian 12 or 13 is needed; this is $(. "$os_release" && echo "${PRETTY_NAME:-unknown}")" >&2
     exit 1 ;;
esac
