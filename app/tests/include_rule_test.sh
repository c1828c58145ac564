#!/usr/bin/env bash
# The layering check passes on the tree and fails on a planted feature-to-feature include.
set -euo pipefail
root="$1"
"$root/scripts/check-includes" "$root/app/src"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cp -r "$root/app/src" "$tmp/src"
mkdir -p "$tmp/src/stories"
printf '#include "contacts/contacts.hpp"\n' >"$tmp/src/stories/planted.cpp"
mkdir -p "$tmp/src/contacts"
if "$root/scripts/check-includes" "$tmp/src" 2>"$tmp/err"; then
  echo "a planted include of another feature passed the check" >&2
  exit 1
fi
grep -q "feature stories includes feature contacts" "$tmp/err"
# A shared folder may be included from a feature.
rm "$tmp/src/stories/planted.cpp"
printf '#include "store/storage.hpp"\n#include "orvanta_core/json.hpp"\n' >"$tmp/src/stories/ok.cpp"
"$root/scripts/check-includes" "$tmp/src"
echo "1 passed, 0 failed"
