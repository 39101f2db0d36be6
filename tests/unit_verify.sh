#!/bin/sh
# systemd-analyze verify on the example unit, its ExecStart= program replaced
# by PROGRAM (the check wants it to exist). Any word from the check fails the
# test: an unknown key or a value it cannot parse is only a warning there,
# with exit status 0. Skipped (77) where systemd-analyze is missing.
# Usage: unit_verify.sh UNIT PROGRAM
set -eu
unit=$1
program=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: no systemd-analyze"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
copy=$dir/$(basename "$unit")
sed "s#^ExecStart=/usr/local/bin/token-server #ExecStart=$program #" "$unit" >"$copy"
if ! grep -q "^ExecStart=$program " "$copy"; then
    echo "unit_verify: no ExecStart=/usr/local/bin/token-server line in $unit"
    exit 1
fi
if ! out=$(systemd-analyze verify "$copy" 2>&1) || [ -n "$out" ]; then
    echo "systemd-analyze verify $unit:"
    echo "$out"
    exit 1
fi
echo "verified: $unit"
