#!/bin/sh
# A sandbox whose set-up fails says why on one "sandbox:" line, exits 2 and
# leaves nothing behind. Each case puts a failing stand-in for one tool first
# on PATH. Usage: sandbox_test.sh SANDBOX
set -eu
sandbox=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# hosts | tool | what it prints on stderr before it fails | what the line must hold
cases='1|sysctl|sysctl: cannot stat /proc/sys/net/ipv6/conf/all/accept_dad|cannot turn IPv6 duplicate address detection off
1|ufw|ERROR: problem running ufw-init|cannot set up ufw in the server: ERROR: problem running ufw-init
1|socat|socat: E socket(): Address family not supported|the listener did not start: socat: E socket()
3|ufw|ERROR: problem running ufw-init|cannot set up ufw in the server: ERROR: problem running ufw-init
3|socat|socat: E socket(): Address family not supported|the listener did not start: socat: E socket()'

echo "$cases" | while IFS='|' read -r hosts tool says want; do
    mkdir -p "$work/$tool"
    printf '#!/bin/sh\necho "%s" >&2\nexit 1\n' "$says" >"$work/$tool/$tool"
    chmod +x "$work/$tool/$tool"
    # Its names come from its pid.
    PATH="$work/$tool:$PATH" "$sandbox" --hosts "$hosts" -- true >"$work/out" 2>"$work/err" &
    pid=$!
    status=0
    wait "$pid" || status=$?
    [ "$status" -ne 77 ] || { cat "$work/out"; exit 77; }
    line=$(cat "$work/err")
    problem=
    [ "$status" -eq 2 ] || problem="status $status, not 2"
    [ "$(wc -l <"$work/err")" -eq 1 ] || problem="$problem; not one line on stderr"
    case $line in "sandbox: "*"$want"*) ;; *) problem="$problem; not the reason" ;; esac
    for left in "/run/netns/snt${pid}s" "/run/netns/snt${pid}c" "/etc/netns/snt${pid}s" "/sys/class/net/snt${pid}a" \
        "/run/netns/snt${pid}s2" "/run/netns/snt${pid}s3" "/etc/netns/snt${pid}s2" "/etc/netns/snt${pid}s3"; do
        [ ! -e "$left" ] || problem="$problem; left $left behind"
    done
    if [ -n "$problem" ]; then
        printf 'FAIL a failing %s (%s hosts): %s\n  stderr: %s\n' "$tool" "$hosts" "$problem" "$line"
        exit 1
    fi
    echo "ok: a failing $tool ($hosts hosts): $line"
done
# Service namespaces: there while the command runs, gone after it; the
# command's status is the sandbox's. Bad counts are refused before any set-up.
"$sandbox" --hosts 2 --services 2 -- sh -c 'ip netns exec "$SANDBOX_SERVICE_NS_2" true && exit 3' \
    >"$work/out" 2>"$work/err" &
pid=$!
status=0
wait "$pid" || status=$?
[ "$status" -ne 77 ] || { cat "$work/out"; exit 77; }
if [ "$status" -ne 3 ]; then
    printf 'FAIL services: status %s, not 3\n  stderr: %s\n' "$status" "$(cat "$work/err")"
    exit 1
fi
for left in "/run/netns/snt${pid}v1" "/run/netns/snt${pid}v2" "/run/netns/snt${pid}s2"; do
    [ ! -e "$left" ] || { echo "FAIL services: left $left behind"; exit 1; }
done
echo "ok: service namespaces come and go"
for args in "--hosts 2 --services 7" "--services 1"; do
    status=0
    # shellcheck disable=SC2086 # the options are words
    "$sandbox" $args -- true >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 2 ] || ! grep -q '^sandbox: --services' "$work/err"; then
        printf 'FAIL %s: status %s\n  stderr: %s\n' "$args" "$status" "$(cat "$work/err")"
        exit 1
    fi
    echo "ok: $args refused: $(cat "$work/err")"
done
echo "sandbox: all checks passed"
