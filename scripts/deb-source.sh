#!/usr/bin/env bash
# Unpacks one pinned Debian source package (its patches applied) into the cache
# and prints the folder. For the Windows build, which compiles from source what
# the Linux build takes as a Debian library. The package index is read through
# the archive's signed release files (apt checks them against Debian's key), and
# the .dsc lists the hashes of every file it unpacks.
#   scripts/deb-source.sh <package> <version>
set -euo pipefail
package="$1"
version="$2"
cache="${VELMORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora}/deb-src"
dest="$cache/$package-$version"
if [ -f "$dest/.unpacked" ]; then
  echo "$dest"
  exit 0
fi
command -v dpkg-source >/dev/null || "$(dirname "$0")/apt-install.sh" dpkg-dev >&2
work="$cache/work-$package"
rm -rf "$work" "$dest"
mkdir -p "$work/lists/partial"
# A private source list: the machine's own apt configuration is neither read nor changed.
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  >"$work/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq >&2
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "$package=$version" >&2)
# Without Debian's developer keyring the .dsc signature cannot be checked (a warning);
# the file hashes it lists are, and the .dsc itself came through the signed index.
dpkg-source -x "$work/${package}_${version#*:}.dsc" "$work/src" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
mv "$work/src" "$dest"
touch "$dest/.unpacked"
rm -rf "$work"
echo "$dest"
