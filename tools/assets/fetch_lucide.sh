#!/usr/bin/env bash
# Fetches the Lucide icon font (npm package, pinned and integrity-checked) into the given folder,
# taking only font/lucide.ttf and the licence from the package, for make_assets.py to subset.
set -euo pipefail
out=${1:?usage: fetch_lucide.sh <folder>}
PKG="lucide-static@1.87.0"
INTEGRITY="sha512-PqBn/aXv1MQLE18HqRO9iBzaH7nehke0Yu9B1Js/PFv0penav2j7LcyHr7lf30ssB1cNjW13OkuYmFfOwYGj+g=="
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "$PKG" >/dev/null)
tgz=$(ls "$tmp"/*.tgz)
got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
if [ "$got" != "$INTEGRITY" ]; then
  echo "integrity mismatch for $PKG: $got" >&2
  exit 1
fi
tar -xzf "$tgz" -C "$tmp" package/font/lucide.ttf package/LICENSE
mkdir -p "$out"
cp "$tmp/package/font/lucide.ttf" "$tmp/package/LICENSE" "$out/"
echo "$out/lucide.ttf"
