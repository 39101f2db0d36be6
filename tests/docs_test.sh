#!/usr/bin/env bash
# The user documentation (README.md and docs/) against the code: the host-wide
# lock is named by the path lib/host_lock.h uses and never by an old one, and
# every relative link leads to a file of the checkout.
#
# Usage: tests/docs_test.sh SOURCE_DIR
set -uo pipefail

src=${1:?usage: docs_test.sh SOURCE_DIR}
cd "$src" || exit 1
pages=(README.md docs/*.md)
status=0
fail() {
    echo "docs_test: $*" >&2
    status=1
}

lock=$(sed -n 's/.*static constexpr const char\* path = "\([^"]*\)".*/\1/p' lib/host_lock.h)
[ -n "$lock" ] || fail "no lock path found in lib/host_lock.h"
grep -qF "$lock" README.md docs/setup.md || fail "README.md and docs/setup.md do not name the lock $lock"
# The lock's path before it moved to a directory only root can write.
if stale=$(grep -nF '/run/lock/sentrel.lock' "${pages[@]}"); then
    fail "stale lock path (the lock is $lock):"$'\n'"$stale"
fi

# [text](target) links outside code blocks that are not URLs, without their
# #anchor.
for page in "${pages[@]}"; do
    dir=$(dirname "$page")
    while IFS= read -r target; do
        target=${target%%#*}
        [ -z "$target" ] || [ -e "$dir/$target" ] || fail "$page links to $target, which does not exist"
    done < <(awk '/^```/ { code = !code; next } !code && !/^    /' "$page" |
        grep -o '\[[^]]\+\]([^)]*)' | sed 's/^.*](//; s/)$//' | grep -Ev '^[a-z]+:')
done
[ "$status" -eq 0 ] && echo "docs_test: ${#pages[@]} pages checked"
exit "$status"
