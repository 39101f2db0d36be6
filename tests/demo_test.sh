#!/bin/sh
# Runs the demo against the fake firewall on a sped-up clock (its five minutes
# take about a second) and checks what it prints, runs and leaves behind.
# Usage: demo_test.sh DEMO FAKE_SUDO LIBFAKETIME [SENTREL_COMMAND]
set -eu
demo=$1 fake=$2 faketime=$3 cli=${4:-}
work=$(mktemp -d)
pids=
trap '[ -z "$pids" ] || kill $pids 2>/dev/null; umount "$work/ro" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
mkdir "$work/bin" "$work/fw" "$work/run" "$work/ro"
cp "$fake" "$work/bin/sudo"
failures=0
check() { # what, expected, actual
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}
run_demo_in() { # DIRECTORY [ARG...]: the demo, run there
    local dir=$1
    shift
    rm -f "$work/fw/log"
    status=0
    (cd "$dir" && PATH="$work/bin:$PATH" SENTREL_FAKE_DIR="$work/fw" LD_PRELOAD="$faketime" \
        FAKETIME="+0 x300" "$demo" "$@" >"$work/out" 2>"$work/err") || status=$?
}
run_demo() { run_demo_in "$work/run" "$@"; }
nl='
'

# The entries the store lists, less the lifts recorded beside it in
# STORE.lifted (when its first line names this store file's device and inode).
store_lists() {
    [ -f "$1" ] || return 0
    awk -v header="sentrel-lifts $(stat -c '%d %i' "$1") " -v lifts="$1.lifted" '
        BEGIN {
            if ((getline line < lifts) > 0 && index(line, header) == 1)
                while ((getline line < lifts) > 0) {
                    if (split(line, f, " ") == 3 && f[3] + 0 > upto[f[1] "-" f[2]]) upto[f[1] "-" f[2]] = f[3] + 0
                }
        }
        { at += length($0) + 1; a = $0; sub(/-.*/, "", a); if (!($0 in upto) || at > upto[$0]) print a }' "$1"
}

# A fresh directory: banned, found banned, lifted by the worker.
run_demo
check "fresh: status" 0 "$status"
check "fresh: output" "1${nl}1" "$(cat "$work/out")"
check "fresh: store left empty" "yes" "$([ -f "$work/run/sentrel.db" ] && [ -z "$(store_lists "$work/run/sentrel.db")" ] && echo yes)"
check "fresh: commands" "ufw insert 1 deny from 10.86.0.2 to any${nl}ufw delete deny from 10.86.0.2 to any" \
    "$(cat "$work/fw/log")"

# A store that already lists the address: no insert, lifted once expired.
echo "10.86.0.2-$(date +%s)" >"$work/run/sentrel.db"
run_demo
check "listed: output" "1${nl}1" "$(cat "$work/out")"
check "listed: commands" "ufw delete deny from 10.86.0.2 to any" "$(cat "$work/fw/log")"
check "listed: store left empty" "" "$(store_lists "$work/run/sentrel.db")"

# A malformed store: one line on stderr naming it, and a failure status.
printf '10.86.0.2-1\n\n' >"$work/run/sentrel.db"
run_demo
check "malformed: status is non-zero" "yes" "$([ "$status" -ne 0 ] && echo yes)"
check "malformed: nothing on stdout" "" "$(cat "$work/out")"
check "malformed: stderr lines" "1" "$(wc -l <"$work/err" | tr -d ' ')"
check "malformed: names the store" "yes" "$(grep -q 'sentrel.db' "$work/err" && echo yes)"
check "malformed: no command" "" "$(cat "$work/fw/log" 2>/dev/null)"

# Any argument: it says what it would do, and does nothing of it.
rm -f "$work/run/sentrel.db"
for args in --help -h --fast "--help extra" --firewall "--firewall ufw" "--firewall NFT" --firewall=nft \
    "--firewall nft extra" "nft --firewall" nft "--fleet unix:/r.sock" "--host 2" "--fleet --host 1" \
    "--fleet unix: --host 1" "--fleet r:6379 --host 0" "--fleet r:6379 --host 01" "--fleet r:6379 --host x" \
    "--fleet r --host 1" "--fleet :6379 --host 1" "--fleet r:0 --host 1" "--fleet r:65536 --host 1" \
    "--fleet ::1:6379 --host 1" "--fleet [] --host 1" "--fleet r:6379 --host 1 --host 2" \
    "--fleet r:6379 --fleet s:6379 --host 1" "--fleet r:6379 --host 1 --firewall ufw" \
    "--fleet r:6379 --host 1 extra" "--help --fleet r:6379 --host 1" "--fleet sentinel:// --host 1"; do
    # shellcheck disable=SC2086 # the cases are words
    run_demo $args
    case $args in
        --help* | -h) want=0 usage=$work/out ;;
        *) want=2 usage=$work/err ;;
    esac
    check "$args: status" "$want" "$status"
    check "$args: prints the usage" "yes" "$(grep -q '^usage: sentrel-demo' "$usage" && echo yes)"
    check "$args: no command" "" "$(cat "$work/fw/log" 2>/dev/null)"
    check "$args: no store" "no" "$([ -e "$work/run/sentrel.db" ] && echo yes || echo no)"
done

# A fleet it cannot join: host 1 says so and bans nothing.
run_demo --fleet "unix:$work/no-redis.sock" --host 1
check "no fleet: status" 1 "$status"
check "no fleet: nothing on stdout" "" "$(cat "$work/out")"
# The registry says why first.
check "no fleet: says so" "sentrel-demo: host 1: not in the fleet at unix:$work/no-redis.sock after 30 s" \
    "$(tail -n 1 "$work/err")"
check "no fleet: no command" "" "$(cat "$work/fw/log" 2>/dev/null)"
rm -f "$work/run/sentrel.db"

# A fleet of two on the fake firewall: host 2 joins and watches, host 1
# bans, and the ban reaches host 2's firewall. On the real clock (libfaketime
# would give each process a clock of its own) and a Redis of the test's own;
# the lift, a minute or two later, is left to scripts/demo --fleet.
wait_line() { # FILE LINE: up to 20 s for LINE to appear in FILE
    for _ in $(seq 200); do
        grep -qxF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
if command -v redis-server >/dev/null && command -v redis-cli >/dev/null; then
    mkdir "$work/redis" "$work/host1" "$work/host2" "$work/fw1" "$work/fw2"
    redis-server --port 0 --unixsocket "$work/redis/sock" --unixsocketperm 700 --save '' --appendonly no \
        --dir "$work/redis" >"$work/redis/log" 2>&1 &
    pids=$!
    for _ in $(seq 100); do
        [ "$(redis-cli -s "$work/redis/sock" ping 2>/dev/null)" = PONG ] && break
        sleep 0.1
    done
    fleet_host() { # N: host N in its own directory, with a firewall of its own
        (cd "$work/host$1" && PATH="$work/bin:$PATH" SENTREL_FAKE_DIR="$work/fw$1" \
            exec "$demo" --fleet "unix:$work/redis/sock" --host "$1" >"$work/out$1" 2>"$work/err$1") &
        pids="$pids $!"
    }
    fleet_host 2
    wait_line "$work/out2" "joined the fleet" || check "fleet: host 2 joins" "joined the fleet" "$(cat "$work/err2")"
    fleet_host 1
    wait_line "$work/out1" 1 || check "fleet: host 1 bans" 1 "$(cat "$work/out1" "$work/err1")"
    wait_line "$work/out2" "banned 10.86.0.2 (fleet)" ||
        check "fleet: the ban reaches host 2" "banned 10.86.0.2 (fleet)" "$(cat "$work/out2")"
    check "fleet: host 1 says" "joined the fleet${nl}banned 10.86.0.2 (request)${nl}1" "$(head -n 3 "$work/out1")"
    check "fleet: host 2 says" "joined the fleet${nl}banned 10.86.0.2 (fleet)" "$(cat "$work/out2")"
    for n in 1 2; do
        check "fleet: host $n's firewall" "ufw insert 1 deny from 10.86.0.2 to any" "$(cat "$work/fw$n/log")"
        check "fleet: host $n's store" "yes" "$(grep -q '^10\.86\.0\.2-' "$work/host$n/sentrel.db" && echo yes)"
    done
    # The hosts first: a host that lost its server would say so on stderr.
    # shellcheck disable=SC2086 # the pids are words
    kill ${pids#* } 2>/dev/null
    wait ${pids#* } || true
    kill "${pids%% *}"
    wait
    # Nothing from the registry, nor a sanitizer's report.
    check "fleet: host 1's stderr" "" "$(cat "$work/err1")"
    check "fleet: host 2's stderr" "" "$(cat "$work/err2")"
    pids=
    # A sentinel address the registry refuses: it says so, and bans nothing.
    run_demo --fleet "sentinel://127.0.0.1:1" --host 1
    check "bad sentinel address: status" 1 "$status"
    check "bad sentinel address: says so" "yes" \
        "$(grep -q '^sentrel-demo: cannot start the registry over .* in the fleet at sentinel://127.0.0.1:1: ' \
            "$work/err" && echo yes)"
    check "bad sentinel address: no command" "" "$(cat "$work/fw/log" 2>/dev/null)"

    # The same fleet of two through a sentinel: a master on a loopback port
    # and a sentinel watching it, which the hosts ask for the master.
    rm -rf "$work/host1" "$work/host2" "$work/fw1" "$work/fw2"
    mkdir "$work/ha" "$work/host1" "$work/host2" "$work/fw1" "$work/fw2"
    port=
    for p in $(shuf -i 20000-59000 -n 5); do
        redis-server --port "$p" --bind 127.0.0.1 --save '' --appendonly no --dir "$work/ha" \
            >"$work/ha/log" 2>&1 &
        pids=$!
        for _ in $(seq 50); do
            [ "$(redis-cli -p "$p" ping 2>/dev/null)" = PONG ] && break
            kill -0 "$pids" 2>/dev/null || break
            sleep 0.1
        done
        if [ "$(redis-cli -p "$p" ping 2>/dev/null)" = PONG ]; then
            port=$p
            break
        fi
        kill "$pids" 2>/dev/null
        wait "$pids" || true
        pids=
    done
    check "sentinel: a master on a loopback port" "yes" "$([ -n "$port" ] && echo yes)"
    if [ -n "$port" ]; then
        sport=$((port + 1))
        printf '%s\n' "port $sport" "bind 127.0.0.1" "dir $work/ha" "sentinel monitor m 127.0.0.1 $port 1" \
            >"$work/ha/sentinel.conf"
        redis-server "$work/ha/sentinel.conf" --sentinel >"$work/ha/sentinel.log" 2>&1 &
        pids="$pids $!"
        for _ in $(seq 100); do
            [ "$(redis-cli -p "$sport" sentinel get-master-addr-by-name m 2>/dev/null | tail -n 1)" = "$port" ] && break
            sleep 0.1
        done
        fleet_host() { # N
            (cd "$work/host$1" && PATH="$work/bin:$PATH" SENTREL_FAKE_DIR="$work/fw$1" \
                exec "$demo" --fleet "sentinel://127.0.0.1:$sport/m" --host "$1" >"$work/out$1" 2>"$work/err$1") &
            pids="$pids $!"
        }
        fleet_host 2
        wait_line "$work/out2" "joined the fleet" ||
            check "sentinel: host 2 joins" "joined the fleet" "$(cat "$work/err2" "$work/ha/sentinel.log")"
        fleet_host 1
        wait_line "$work/out1" 1 || check "sentinel: host 1 bans" 1 "$(cat "$work/out1" "$work/err1")"
        wait_line "$work/out2" "banned 10.86.0.2 (fleet)" ||
            check "sentinel: the ban reaches host 2" "banned 10.86.0.2 (fleet)" "$(cat "$work/out2")"
        check "sentinel: host 2 says" "joined the fleet${nl}banned 10.86.0.2 (fleet)" "$(cat "$work/out2")"
        check "sentinel: the ban is on the master" "yes" \
            "$([ -n "$(redis-cli -p "$port" zscore sentrel:bans 10.86.0.2)" ] && echo yes)"
        # The hosts first (the first two pids are the servers'), as above.
        hosts=${pids#* }
        hosts=${hosts#* }
        # shellcheck disable=SC2086 # the pids are words
        kill $hosts 2>/dev/null
        # shellcheck disable=SC2086
        wait $hosts || true
        # shellcheck disable=SC2086
        kill $pids 2>/dev/null || true
        wait || true
        pids=
        for n in 1 2; do
            check "sentinel: host $n's firewall" "ufw insert 1 deny from 10.86.0.2 to any" "$(cat "$work/fw$n/log")"
            check "sentinel: host $n's stderr" "sentrel: fleet: the master m is 127.0.0.1:$port" "$(cat "$work/err$n")"
        done
    fi
else
    echo "demo: skipped the fleet run: redis-server is not installed (scripts/test installs it)"
fi

# With a control socket, as scripts/demo runs it: `sentrel list` shows the
# ban while the demo sleeps, and `sentrel lift` ends it early (the worker
# then has nothing left to lift). On a clock 30
# times faster: the demo's 5 minutes take 10 s.
if [ -n "$cli" ]; then
    rm -f "$work/fw/log" "$work/run/sentrel.db"
    (cd "$work/run" && PATH="$work/bin:$PATH" SENTREL_FAKE_DIR="$work/fw" SENTREL_DEMO_SOCKET="$work/demo.sock" \
        LD_PRELOAD="$faketime" FAKETIME="+0 x30" exec "$demo" >"$work/out" 2>"$work/err") &
    pids=$!
    # After its second ban, which finds the address banned.
    wait_line "$work/out" 1 && for _ in $(seq 100); do
        [ "$(wc -l <"$work/out")" -ge 2 ] && break
        sleep 0.1
    done
    listed=
    for _ in $(seq 100); do
        listed=$("$cli" --socket "$work/demo.sock" list 2>/dev/null | cut -f 1) || true
        [ "$listed" = 10.86.0.2 ] && break
        sleep 0.1
    done
    check "socket: sentrel list" "10.86.0.2" "$listed"
    check "socket: sentrel lift" "lifted 10.86.0.2" "$("$cli" --socket "$work/demo.sock" lift 10.86.0.2 2>&1)"
    check "socket: lifted from the store" "" "$(store_lists "$work/run/sentrel.db")"
    wait "$pids" && status=0 || status=$?
    pids=
    check "socket: status" 0 "$status"
    check "socket: the socket removed at the end" "no" "$([ -e "$work/demo.sock" ] && echo yes || echo no)"
    check "socket: commands" "ufw insert 1 deny from 10.86.0.2 to any${nl}ufw delete deny from 10.86.0.2 to any" \
        "$(cat "$work/fw/log")"
fi

# --firewall nft: the same sequence on nftables. As root the registry would
# talk to this machine's nftables in-process, so it runs as the user nobody,
# whose firewall goes through (the fake) sudo.
chmod 0755 "$work"
chmod 0777 "$work/fw"
# The store's directory is nobody's own: a registry refuses one that others may write.
chown 65534:65534 "$work/run" 2>/dev/null || true
# Root's runs left their lock file beside the store: nobody makes its own.
rm -f "$work/run/sentrel.db" "$work/run/sentrel.db.lock" "$work/run/sentrel.db.tmp"
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    # Without root's libfaketime state: nobody cannot open its semaphore.
    demo_as_nobody=$work/bin/demo-as-nobody
    printf '#!/bin/sh\nexec env -u FAKETIME_SHARED setpriv --reuid=65534 --regid=65534 --clear-groups "%s" "$@"\n' "$demo" >"$demo_as_nobody"
    chmod 0755 "$demo_as_nobody"
    real_demo=$demo
    demo=$demo_as_nobody
    run_demo --firewall nft
    demo=$real_demo
    check "nft: status" 0 "$status"
    check "nft: output" "1${nl}1" "$(cat "$work/out")"
    check "nft: store left empty" "yes" "$([ -f "$work/run/sentrel.db" ] && [ -z "$(store_lists "$work/run/sentrel.db")" ] && echo yes)"
    check "nft: every command is nft's" "" "$(grep -v '^-n nft ' "$work/fw/log")"
    check "nft: the element created" "1" "$(grep -c 'create element inet sentrel ban4 { 10.86.0.2 timeout 60s }$' "$work/fw/log")"
    check "nft: the element deleted" "1" "$(grep -c 'delete element inet sentrel ban4 { 10.86.0.2 }$' "$work/fw/log")"
else
    echo "demo: skipped the nftables run: cannot become the user nobody here"
fi
rm -f "$work/run/sentrel.db"

# A directory that cannot be written, by root either: a read-only bind mount
# (tests/launch gives the test a mount namespace of its own). The rule goes
# in but the store cannot be written (0); the address is listed all the same
# (1), and the worker lifts the rule.
if mount --bind "$work/ro" "$work/ro" && mount -o remount,bind,ro "$work/ro"; then
    run_demo_in "$work/ro"
    check "unwritable: status" 0 "$status"
    check "unwritable: output" "0${nl}1" "$(cat "$work/out")"
    check "unwritable: commands" "ufw insert 1 deny from 10.86.0.2 to any${nl}ufw delete deny from 10.86.0.2 to any" \
        "$(cat "$work/fw/log")"
    check "unwritable: nothing written" "" "$(ls -A "$work/ro")"
else
    check "unwritable: a read-only directory (run through tests/launch)" yes no
fi

[ "$failures" -eq 0 ] && echo "demo: all checks passed"
exit "$failures"
