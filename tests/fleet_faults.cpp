/*
 * Drives the hosts of a test fleet as child processes and breaks their network on purpose. A
 * cluster prepares the namespaces, the password file and the Redis server, then keeps one
 * host_process per host, which writes command lines to the child's stdin. A reader thread splits
 * the child's stdout into events and replies under one mutex and wakes whoever waits for them.
 * Partitions are a separate nftables table loaded into a host's namespace and deleted again. A
 * host must be started before it is used, and stopping a host ends its reader before the pipe is
 * closed.
 */
#include "fleet_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "sandbox_support.h"

namespace fleet_faults {

namespace {

using namespace std::chrono_literals;
using sandbox_support::env;
using sandbox_support::output_of;
using sandbox_support::take_hosts;
using sandbox_support::words;

const std::string fleet_name = "sandbox";
const std::string fleet_user = "fleet";
const std::string fleet_password = "a-password-of-the-tests";
// In the client namespace, beside the addresses the tests ban: never banned.
const std::string server_address = "10.86.0.100";
constexpr int server_port = 6390;
// Kept apart from the hosts' own "inet sentrel" table, so healing can delete it whole without
// touching a ban.
const std::string cut_table = "inet sentrel_cut";

// "1h2m3s480ms", as nft writes a time left, in milliseconds.
std::int64_t duration_ms(const std::string& text) {
    // A unit closes the number before it: "1h2m3s480ms" adds 3600000, 120000, 3000 and 480, giving
    // 3725480.
    std::int64_t total = 0, number = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            number = number * 10 + (ch - '0');
            continue;
        }
        // Tested before the lone "m", or "480ms" would be read as 480 minutes.
        if (ch == 'm' && i + 1 < text.size() && text[i + 1] == 's') {
            total += number;
            ++i;
        } else if (ch == 'd') {
            total += number * 86400000;
        } else if (ch == 'h') {
            total += number * 3600000;
        } else if (ch == 'm') {
            total += number * 60000;
        } else if (ch == 's') {
            total += number * 1000;
        }
        number = 0;
    }
    return total;
}

}  // namespace

std::int64_t now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before the multiplication, so the product is computed in 64 bits.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

host_process::host_process(const std::string& binary, const std::string& ns,
                           const std::vector<std::string>& args) {
    // The child reads from `in` and writes to `out`. O_CLOEXEC keeps these descriptors out of
    // other programs started later; a stray write end there would hide this host's end of output.
    // The copies dup2 makes on 0 and 1 don't carry the flag, so they survive the exec. If a pipe
    // fails, pid, to and from stay -1 and requests return "" at once.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // Pointers into argv's own strings, so argv must not change from here on. Built before the
    // fork, which leaves the child nothing to allocate.
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execvp("ip", p.data());
        // Reached only when the exec failed. _Exit skips exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
    // Started last, because the thread reads `from` without taking the lock.
    reader = std::thread([this] { read_lines(); });
}

// The order matters: killing the child closes its end of the pipe, which gives the reader
// end-of-file and lets join return. `from` is closed only after that, as the reader uses it until
// then.
host_process::~host_process() {
    if (pid > 0 && !gone()) {
        send("quit");
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, 30s, [&] { return ended; });
    }
    kill();
    if (to >= 0) ::close(to);
    if (reader.joinable()) reader.join();
    if (from >= 0) ::close(from);
}

void host_process::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // A signal may interrupt the wait, and giving up then would leave a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Makes a second kill do nothing, so a pid reused by the system is not signalled, and makes
    // request return without waiting.
    pid = -1;
}

bool host_process::gone() {
    std::lock_guard<std::mutex> hold(lock);
    // Set by the reader at the end of output, so it can still be false for a moment after kill().
    return ended;
}

void host_process::send(const std::string& line) {
    const std::string l = line + "\n";
    if (to < 0 || ::write(to, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return;
}

std::optional<bool> host_process::call(const std::string& line) {
    const auto w = words(request(line));
    // An empty reply or "unknown VERB" fails this test and becomes nullopt, so no answer is kept
    // apart from a "false".
    if (w.size() != 2 || (w[0] != "true" && w[0] != "false")) return std::nullopt;
    return w[0] == "true";
}

std::optional<std::set<std::string>> host_process::list() {
    const auto w = words(request("list"));
    // A bare "bans" passes and gives an empty set, which is not the same as no answer.
    if (w.empty() || w[0] != "bans") return std::nullopt;
    return std::set<std::string>(w.begin() + 1, w.end());
}

bool host_process::in_fleet() {
    // No answer counts as being out of the fleet.
    return call("fleet").value_or(false);
}

std::vector<event_line> host_process::events_of(const std::string& kind, const std::string& address) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<event_line> out;
    for (const auto& e : events)
        if (e.kind == kind && e.address == address) out.push_back(e);
    return out;
}

std::optional<event_line> host_process::wait_event(const std::string& kind, const std::string& address,
                                                   std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(lock);
    std::optional<event_line> found;
    // The predicate runs before any sleep, so an event already received matches at once. Events
    // are never removed: the same question gives the same first match again. The end of the host's
    // output stops the wait early.
    changed.wait_for(hold, wait, [&] {
        for (const auto& e : events)
            if (e.kind == kind && e.address == address) return found = e, true;
        return ended;
    });
    return found;
}

// Replies carry no mark of their request; they are paired by order alone. Requests to one host
// must therefore be made one at a time, with no unread reply left by send().
std::string host_process::request(const std::string& line) {
    if (pid <= 0) return "";
    send(line);
    std::unique_lock<std::mutex> hold(lock);
    // Generous: a loaded machine may hold a ban's command for seconds.
    if (!changed.wait_for(hold, 30s, [&] { return !replies.empty() || ended; }) || replies.empty()) return "";
    auto r = replies.front();
    replies.pop_front();
    return r;
}

void host_process::read_lines() {
    // Holds the start of a line across reads, since one read may end in the middle: "tru" and then
    // "e 17\n" still make one line.
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            take(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    std::lock_guard<std::mutex> hold(lock);
    // Changed under the lock, so a waiter between its check and its sleep can't miss the wake-up.
    ended = true;
    changed.notify_all();
}

void host_process::take(const std::string& line) {
    const auto w = words(line);
    std::lock_guard<std::mutex> hold(lock);
    // Events may arrive between a command and its reply, so they are sorted out here. "bye" is
    // dropped because the destructor waits for the end of output, not for that line.
    if (w.size() == 5 && w[0] == "event") {
        events.push_back({w[1], w[2], w[3], std::stoll(w[4])});
    } else if (line != "bye") {
        replies.push_back(line);
    }
    changed.notify_all();
}

// With SIGPIPE ignored, writing to a dead host returns an error instead of ending the test
// process.
cluster::cluster(const settings& s) : config(s) {
    ::signal(SIGPIPE, SIG_IGN);
    // One sandbox may serve several runs: start from no table at all.
    auto taken = take_hosts(size, {"inet sentrel", cut_table});
    if (!taken.why.empty()) throw std::runtime_error(taken.why);
    ns = std::move(taken.ns);
    host4 = std::move(taken.host4);
    client4 = env("SANDBOX_CLIENT4");
    extra4 = words(env("SANDBOX_EXTRA4"));
    if (extra4.size() < 30) throw std::runtime_error("the sandbox gave fewer than 30 client addresses");
    const std::string bridge_ns = env("SANDBOX_CLIENT_NS");
    if (std::system(sandbox_support::real_clock("ip netns exec " + bridge_ns + " ip addr replace " +
                                                server_address + "/24 dev br0")
                        .c_str()) != 0) {
        throw std::runtime_error("cannot add " + server_address + " to the sandbox's bridge");
    }
    char tmpl[] = "/tmp/sentrel-faults.XXXXXX";
    // mkdtemp writes the final name into tmpl, hence a writable array that is copied to dir only
    // afterwards.
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    password_file = dir + "/password";
    // The temporary stream closes at the end of this statement, so the password is on file before
    // a host can open it.
    std::ofstream(password_file) << fleet_password << "\n";
    ::chmod(password_file.c_str(), 0600);
    // Redis applies these rules from left to right: -@all has to precede the + rules, or it would
    // take them back. Keys and channels are limited to those starting with the fleet's name.
    testing_support::redis_server::config rc{
        {"user " + fleet_user + " on >" + fleet_password + " resetkeys ~" + fleet_name +
         ":* resetchannels &" + fleet_name +
         ":* -@all +@read +@write +@pubsub +@transaction +@scripting +ping +time +acl|whoami +auth +hello"}};
    rc.port = server_port;
    rc.bind = server_address;
    rc.netns = bridge_ns;
    redis = std::make_unique<testing_support::redis_server>(rc);
    // Slots stay null until start(), and host(i) does not check for that.
    hosts.resize(size);
}

cluster::~cluster() {
    // Hosts go first, while their server and their stores under dir still exist; dir is removed
    // last.
    hosts.clear();
    for (int i = 0; i < size; ++i) heal(i);
    redis.reset();
    if (!dir.empty()) output_of("rm -rf " + dir);
}

void cluster::start(int i) {
    // Stops the old process before the new one opens the same store. The assignment below would
    // build the new one first.
    hosts[i].reset();
    const std::string store = dir + "/host" + std::to_string(i + 1) + ".db";
    hosts[i] = std::make_unique<host_process>(
        config.host_binary, ns[i],
        std::vector<std::string>{"--store", store, "--redis",
                                 server_address + ":" + std::to_string(server_port), "--fleet", fleet_name,
                                 "--firewall", "nft", "--ban-minutes", std::to_string(config.ban_minutes),
                                 "--fail-minutes", "30", "--fail-limit", "3", "--user", fleet_user,
                                 "--password-file", password_file});
}

bool cluster::start_all(std::chrono::milliseconds limit) {
    // All are launched before any wait, so they come up in parallel. The limit applies to each
    // host in turn: 20 s can add up to 60 s or more.
    for (int i = 0; i < size; ++i) start(i);
    for (int i = 0; i < size; ++i)
        if (!wait_in_fleet(i, true, limit)) return false;
    return true;
}

void cluster::kill(int i) {
    // The object stays, so events already read remain available until start(i) replaces it.
    if (hosts[i]) hosts[i]->kill();
}

bool cluster::wait_in_fleet(int i, bool in, std::chrono::milliseconds limit) {
    return wait_for([&] { return hosts[i] && hosts[i]->in_fleet() == in; }, limit);
}

bool cluster::cut(int i, bool loud) {
    // Before every other table (the host's own bans at -10, ufw at 0), both
    // ways, so that neither end hears of the other.
    const std::string verdict = loud ? "meta l4proto tcp reject with tcp reset" : "drop";
    // Only traffic with the server matches. The accept policy leaves the rest alone, so clients
    // can still test the bans of a cut-off host.
    const std::string rules =
        "table " + cut_table + " {\n" +
        "  chain in { type filter hook input priority -400; policy accept; ip saddr " + server_address + " " +
        verdict + "; }\n" + "  chain out { type filter hook output priority -400; policy accept; ip daddr " +
        server_address + " " + verdict + "; }\n}\n";
    const std::string file = dir + "/cut.nft";
    std::ofstream(file) << rules;
    // nft -f adds to an existing table, so without this an earlier verdict would stay ahead of the
    // new one.
    heal(i);
    cut_off[i] =
        std::system(sandbox_support::real_clock("ip netns exec " + ns[i] + " nft -f " + file).c_str()) == 0;
    return cut_off[i];
}

bool cluster::heal(int i) {
    // Deleting a table that isn't there is an error, thrown away here; the listing below decides
    // the result.
    output_of("ip netns exec " + ns[i] + " nft delete table " + cut_table + " 2>/dev/null");
    cut_off[i] = false;
    return output_of("ip netns exec " + ns[i] + " nft list table " + cut_table + " 2>/dev/null").empty();
}

std::set<std::string> cluster::server_bans() {
    const std::string now = std::to_string(now_us() / 1000000);
    // "(" excludes the bound: at 1000.9 s the query is "(1000", so a score of 1000 is over and
    // 1001 still counts.
    const auto w = words(redis->command({"ZRANGEBYSCORE", fleet_name + ":bans", "(" + now, "+inf"}));
    return {w.begin(), w.end()};
}

std::map<std::string, std::int64_t> cluster::firewall(int i) const {
    std::map<std::string, std::int64_t> found;
    for (const char* set : {"ban4", "ban6", "net4", "net6"}) {
        std::string all =
            output_of("ip netns exec " + ns[i] + " nft list set inet sentrel " + set + " 2>/dev/null");
        const auto open = all.find("elements = {");
        if (open == std::string::npos) continue;
        all = all.substr(open + 12, all.find('}', open) - open - 12);
        std::istringstream in(all);
        for (std::string one; std::getline(in, one, ',');) {
            const auto w = words(one);
            if (w.empty()) continue;
            std::int64_t left = -1;
            for (std::size_t k = 0; k + 1 < w.size(); ++k)
                if (w[k] == "expires") left = duration_ms(w[k + 1]);
            found[w.front()] = left;
        }
    }
    return found;
}

std::vector<bool> cluster::reach(const std::string& src) const {
    // launch::async forces a thread per host; deferred tasks would run one by one in get() and add
    // up their timeouts. Results keep the order of host4.
    std::vector<std::future<bool>> tries;
    for (const auto& dst : host4) {
        tries.push_back(
            std::async(std::launch::async, [src, dst] { return sandbox_support::connects(src, dst); }));
    }
    std::vector<bool> r;
    for (auto& t : tries) r.push_back(t.get());
    return r;
}

}  // namespace fleet_faults
