#!/bin/sh
# Builds the installer: wixl, then the Windows Installer fields wixl leaves
# out, set with msibuild.
# Usage: build-msi.sh <kavro-metrics.exe> <product version> <file version> <out.msi>
#   product version: the MSI's ProductVersion (MajorUpgrade compares it);
#   file version: the .exe's version resource (a.b.c.d), so that a repair
#   does not replace a program of the same version that is running.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1") version=$2 file_version=$3
out=$(realpath -m "$4")
# wixl takes the files' Source names relative to the folder it runs in.
stage=$(mktemp -d "${TMPDIR:-/tmp}/kavro-msi.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/kavro-metrics.exe"
cp "$here/../config.yaml" "$stage/config.example.yaml"
cp "$here/../../README.md" "$stage/README.md"
cp "$here/kavro-metrics.wxs" "$stage/"
rm -f "$out"
(cd "$stage" && wixl -a x64 -o "$out" -D Version="$version" kavro-metrics.wxs)
# wixl 0.101 writes no File.Version: the program would count as unversioned.
msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$file_version' WHERE \`File\` = 'exe'"
