#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's test command as an unprivileged user (nobody, uid 65534)
# on a copy of this clone that the user owns, as a packager builds and tests.
# Run as root; as anyone else the suite already runs unprivileged, and this
# just runs it on the copy as that user.
# Usage: .ci/unprivileged-suite.sh
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
uid=65534

parent="$(mktemp -d)"
trap 'rm -rf "$parent"' EXIT
chmod 755 "$parent"
copy="$parent/vantrel"
mkdir "$copy"
# The working tree without build results (a clean clone has none).
tar -C "$source_dir" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$copy" -xf -

as_user=()
if ((EUID == 0)); then
  chown -R "$uid:$uid" "$copy"
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  echo "unprivileged: the suite as uid $uid on $copy"
else
  echo "unprivileged: not root, the suite as uid $EUID on $copy"
fi
cd "$copy"
"${as_user[@]}" env HOME="$copy" cmake --workflow --preset release
