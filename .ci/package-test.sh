#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset, makes the Debian package with CPack, unpacks it
# into a temporary root and checks that the installed program runs and that
# the manual page, documentation and completion are in place.
#
# Usage: .ci/package-test.sh [build-dir]
#   build-dir defaults to the release preset's directory (build/release).
# Needs cmake, a C++ compiler, dpkg-deb (package dpkg) and gzip.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$source_dir/build/release}"

fail() {
  echo "package-test: $*" >&2
  exit 1
}

for tool in cmake cpack dpkg-deb gzip; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

cd "$source_dir"
cmake --preset release -B "$build_dir"
cmake --build "$build_dir" -j"$(nproc)"

# A stale package from an earlier run must not be tested instead of this one.
rm -f "$build_dir"/vantrel_*.deb
(cd "$build_dir" && cpack -G DEB)
shopt -s nullglob
packages=("$build_dir"/vantrel_*.deb)
shopt -u nullglob
((${#packages[@]} == 1)) || fail "expected one vantrel_*.deb in $build_dir, found ${#packages[@]}"
package="${packages[0]}"
echo "package-test: checking $package"

# The one version: project() in CMakeLists.txt, as the build recorded it.
project_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
[[ -n "$project_version" ]] || fail "no project version in $build_dir/CMakeCache.txt"

field() { dpkg-deb --field "$package" "$1"; }
[[ "$(field Package)" == vantrel ]] || fail "package name is '$(field Package)'"
[[ "$(field Version)" == "$project_version" ]] || fail "version is '$(field Version)'"
[[ "$(field Section)" == utils ]] || fail "section is '$(field Section)'"
[[ -n "$(field Maintainer)" ]] || fail "no maintainer"
[[ -n "$(field Description)" ]] || fail "no description"
[[ "$(field Depends)" == *libc6* ]] || fail "no libc6 dependency: '$(field Depends)'"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$package" "$root"

# Everything lives below /usr.
while IFS= read -r path; do
  [[ "$path" == ./usr/* || "$path" == ./ || "$path" == ./usr/ ]] || fail "unexpected path $path"
done < <(dpkg-deb --fsys-tarfile "$package" | tar -t)

binary="$root/usr/bin/vantrel"
[[ -x "$binary" ]] || fail "no executable usr/bin/vantrel"

version="$("$binary" --version)" || fail "--version exited with $?"
[[ "$version" == "vantrel $project_version" ]] || fail "--version printed '$version'"

status=0
summary="$("$binary" --bar-widget)" || status=$?
((status == 0)) || fail "--bar-widget exited with $status"
[[ -n "$summary" ]] || fail "--bar-widget printed nothing"
while IFS= read -r line; do
  [[ "$line" =~ ^(cpu$'\t'[0-9]+$'\t'[0-9]+|memory$'\t'[0-9]+\.[0-9][0-9]|load$'\t'[^$'\t']+)$ ]] ||
    fail "unexpected --bar-widget line '$line'"
done <<<"$summary"

answer="$(printf 'resources\n' | "$binary" --activity-reader)" || fail "--activity-reader failed"
[[ "$answer" == *$'snapshot-end\tresources' ]] || fail "reader answer has no closing line"

man_page="$root/usr/share/man/man1/vantrel.1.gz"
[[ -f "$man_page" ]] || fail "no manual page usr/share/man/man1/vantrel.1.gz"
gzip -t "$man_page" || fail "manual page is not a valid gzip file"
gzip -dc "$man_page" | grep -q '^\.TH VANTREL 1' || fail "manual page has no title line"
gzip -dc "$man_page" | grep -q "^\.TH .*\"vantrel $project_version\"" ||
  fail "manual page is not of version $project_version"
# The page names the documentation directory of the prefix it was installed under.
gzip -dc "$man_page" | grep -q '^\.I /usr/share/doc/vantrel/protocol\.md' ||
  fail "manual page does not name /usr/share/doc/vantrel/protocol.md"

cmp -s "$root/usr/share/doc/vantrel/copyright" "$source_dir/LICENSE" || fail "copyright is not the licence"
changelog="$(gzip -dc "$root/usr/share/doc/vantrel/changelog.gz")" || fail "changelog.gz is not gzip"
[[ "$changelog" == "vantrel ($project_version) unstable; urgency=medium"$'\n'* ]] ||
  fail "changelog does not start with version $project_version"

for file in usr/share/doc/vantrel/protocol.md usr/share/doc/vantrel/examples/monitor.py \
  usr/share/doc/vantrel/prometheus.md usr/share/doc/vantrel/examples/vantrel-exporter.service \
  usr/share/vantrel/vantrel_exporter.py usr/share/bash-completion/completions/vantrel \
  usr/bin/vantrel-top usr/bin/vantrel-bar usr/bin/vantrel-exporter \
  usr/lib/python3/dist-packages/vantrel/protocol.py; do
  [[ -f "$root/$file" ]] || fail "missing $file"
done
bash -n "$root/usr/share/bash-completion/completions/vantrel" || fail "completion does not parse"

# The installed exporter's command finds the package and the program
# installed with it: one textfile page, written within a bounded wait, says
# vantrel answered.
if command -v python3 >/dev/null; then
  page="$root/exporter-test.prom"
  env -u VANTREL PATH=/usr/bin:/bin "$root/usr/bin/vantrel-exporter" --textfile "$page" \
    --interval 1 --collect resources &
  exporter=$!
  for _ in $(seq 100); do
    [[ -s "$page" ]] && break
    sleep 0.1
  done
  kill "$exporter"
  wait "$exporter" || true
  grep -qx 'vantrel_up 1' "$page" || fail "the installed exporter did not reach the installed program"
  rm -f "$page"
fi

# Installed under another prefix, the page names that prefix's documentation.
other="$root/other prefix"
cmake --install "$build_dir" --prefix "$other" >/dev/null
gzip -dc "$other/share/man/man1/vantrel.1.gz" | grep -qF ".I $other/share/doc/vantrel/protocol.md" ||
  fail "manual page installed under $other does not name its documentation directory"
[[ -f "$other/share/doc/vantrel/protocol.md" ]] || fail "no protocol.md under $other"

echo "package-test: $(basename "$package") installs and runs"
