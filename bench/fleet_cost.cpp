// What a fleet costs and how fast it converges, over a redis-server of the
// program's own on a Unix socket (started afresh by every mode, killed on
// exit). Reports; never judges.
//
// Usage: sentrel-fleet-cost MODE ARG...
//   propagate N          two registries of one process over a null firewall:
//                        A bans N addresses one after another, the time until
//                        B's ban/fleet event for each
//   reconcile FW N       Redis holds N shared bans; a registry over an empty
//                        store joins: the time until it holds all N
//   refill N             two registries hold N bans; Redis is restarted empty:
//                        the time until it holds all N again
//   ops N                INFO commandstats deltas over N bans, N lifts, N
//                        fails (two on each address) and 5 idle seconds
//   idle N SECONDS       two hosts holding N shared bans, left alone: their
//                        own Redis commands, and is_banned meanwhile beside
//                        a registry alone over the same bans
//   fail THREADS SECONDS `fail` with and without `redis`, THREADS threads,
//                        each on its own 1,024 addresses, limit never reached
//   hosts H N [M]        H processes, host I in namespace $SANDBOX_HOST_NS_I
//                        over nftables: N bans, made in turn by each host,
//                        the time until every other host's ban is in force;
//                        with M: host H leaves, host 1 bans M more, host H
//                        comes back and catches up; then Redis restarts
//                        empty and the hosts fill it again
//   host ...             one host for `hosts`, driven on stdin
// --tcp PORT: the registries reach Redis on 127.0.0.1:PORT rather than its
// Unix socket (not for `hosts`: each namespace has its own loopback).
// FW: null, or nft (in-process, inside the sandbox's namespace only: it
// deletes that namespace's table inet sentrel). Each mode prints "= MODE ..."
// lines of figures, milliseconds unless named otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "firewall.h"
#include "nft.h"
#include "support.h"

namespace {

using bench_support::percentile;

using orvane::sentrel;
using orvane::detail::ban_request;
using steady = std::chrono::steady_clock;
constexpr unsigned long_time = 70000000;  // minutes: nothing expires during a run
// Passed to the registries as their fleet and used here to build the key "bench:bans", which
// `seed` fills and the refill timings count. Both uses must agree, or the counts would look at
// another key.
const std::string fleet_name = "bench";
int tcp_port = 0;  // --tcp PORT: the registries reach Redis over loopback TCP

const char* transport() {
    return tcp_port == 0 ? "unix" : "tcp";
}

// `std::exit` does not run the destructors of local objects, so a live `redis` is not stopped by
// its destructor here; the death signal set in its child takes the server down. The scratch
// directory stays too, which keeps redis.log readable after a failure.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "sentrel-fleet-cost: %s\n", why.c_str());
    std::exit(1);
}

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// CLOCK_REALTIME in microseconds: the one clock that processes in different
// namespaces share.
std::int64_t wall_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The maximum of an empty vector is printed as 0, since `max_element` would then return `end()`,
// which must not be dereferenced.
std::string summary(const std::vector<double>& v) {
    char out[128];
    std::snprintf(out, sizeof out, "median %.3f p90 %.3f max %.3f", percentile(v, 0.5), percentile(v, 0.9),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return out;
}

// The i-th address counted from 10.SECOND.0.0, carrying into the second octet after 65,536: (77,
// 70000) gives 10.78.17.112. The modes pass different values of `second` (66, 77, 88, 99, 120) to
// keep their sets of addresses apart.
std::string nth_address(unsigned second, std::size_t i) {
    return "10." + std::to_string(second + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// `mkdtemp` creates the directory with mode 0700; the chmod to 0755 lets other users pass through
// it to the socket.
std::string make_dir() {
    // An array rather than a pointer to a literal, because `mkdtemp` writes the final name over
    // the X's.
    char tmpl[] = "/tmp/sentrel-fleet-cost.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot create a scratch directory");
    ::chmod(tmpl, 0755);
    return tmpl;
}

// Called after the block that holds the server and the registries has ended, so nothing still has
// files open in the directory when it goes.
void remove_dir(const std::string& dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

// A variable that is set but empty counts as no sandbox. Both the nft firewall and `hosts` check
// this before they touch any nftables table or namespace.
bool in_sandbox() {
    const char* ns = std::getenv("SANDBOX_SERVER_NS");
    return ns != nullptr && *ns != '\0';
}

std::unique_ptr<orvane::detail::firewall> make_firewall(const std::string& which) {
    if (which == "null") return std::make_unique<bench_support::instant_firewall>();
    if (which != "nft") die("firewall must be null or nft");
    // nftables only in a throwaway namespace: bench/fleet-cost runs it there.
    if (!in_sandbox()) die("nft only inside scripts/sandbox");
    // If the table is absent, the listing fails, `!` turns that into success and the delete is
    // skipped. If it is present, the delete runs and its status decides, so an absent table is no
    // error but a failed delete is.
    if (std::system("! nft list table inet sentrel >/dev/null 2>&1 || nft delete table inet sentrel") != 0)
        die("cannot drop table inet sentrel");
    return orvane::detail::make_nft(orvane::detail::nft_path::in_process);
}

// `grep -o` puts each address on a line of its own and `wc` counts them. The result is -1 if the
// pipe cannot be opened or no number can be read; if nft itself fails, `wc` still prints 0.
long nft_elements() {
    FILE* p = ::popen("nft list set inet sentrel ban4 | grep -oE '([0-9]+\\.){3}[0-9]+' | wc -l", "r");
    if (p == nullptr) return -1;
    long n = -1;
    if (std::fscanf(p, "%ld", &n) != 1) n = -1;
    ::pclose(p);
    return n;
}

// --- a redis-server of our own ---

struct free_context {
    void operator()(redisContext* c) const { redisFree(c); }
};
struct free_reply {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using context = std::unique_ptr<redisContext, free_context>;
using reply = std::unique_ptr<redisReply, free_reply>;

// Owns one redis-server process and one connection to it, `admin`. Construction returns once the
// server answers; `stop` followed by `start` gives an empty server, since saving and the
// append-only file are both off. A hiredis context is not safe for concurrent use, so the commands
// here are sent from the main thread.
class redis {
public:
    explicit redis(std::string dir) : dir(std::move(dir)) { start(); }
    ~redis() { stop(); }
    // A copy would hold the same pid, and both destructors would kill and wait for it.
    redis(const redis&) = delete;
    redis& operator=(const redis&) = delete;

    std::string socket() const { return dir + "/redis.sock"; }
    // What the registries take: the socket, or 127.0.0.1:PORT with --tcp.
    std::string address() const {
        return tcp_port == 0 ? "unix:" + socket() : "127.0.0.1:" + std::to_string(tcp_port);
    }

    void start() {
        ::unlink(socket().c_str());
        // The socket file is removed first, because a server killed with SIGKILL leaves its file
        // behind and the next one has to bind the same path.
        pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Opened for appending, so the log of a server before a restart is kept.
            const int log = ::open((dir + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            // Named strings, because the pointers handed to `execlp` must stay valid until the
            // call.
            const std::string sock = socket();
            // Without --tcp this is 0, which tells redis-server not to listen on TCP at all.
            const std::string port = std::to_string(tcp_port);
            ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
                     "--unixsocket", sock.c_str(), "--unixsocketperm", "777", "--save", "", "--appendonly",
                     "no", "--dir", dir.c_str(), "--daemonize", "no", static_cast<char*>(nullptr));
            // Reached if the exec failed. `_Exit` skips the exit handlers and stdio buffers copied
            // from the parent, which would otherwise run or be written twice.
            std::_Exit(127);
        }
        // Up to 1,000 attempts 10 ms apart, hence the 10 s in the message. Early attempts fail
        // while the server has not created its socket yet; the first connection that answers is
        // kept as `admin`.
        for (int i = 0; i < 1000; ++i) {
            admin = connect();
            if (admin) return;
            ::usleep(10000);
        }
        die("redis-server did not answer within 10 s (see " + dir + "/redis.log)");
    }

    void stop() {
        admin.reset();
        // Makes a second call do nothing, as when the destructor follows an explicit `stop`. It
        // also keeps -1 away from `kill`, where that value means every process the caller may
        // signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The process has been waited for, so its number may be reused and must not be signalled
        // again.
        pid = -1;
    }

    // A connection alone does not show that the server is ready, so a PING must also succeed; no
    // reply or an error reply gives null, and the caller tries again.
    context connect() const {
        context c(redisConnectUnix(socket().c_str()));
        if (!c || c->err != 0) return nullptr;
        reply r(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
        if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
        return c;
    }

    // Sends the arguments with their lengths, so they may contain spaces or null bytes. The
    // pointers refer to `args`, which outlives the call. A missing reply means the connection has
    // failed and ends the program; an error reply is returned to the caller like any other.
    reply command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> len;
        for (const auto& a : args) argv.push_back(a.data()), len.push_back(a.size());
        reply r(static_cast<redisReply*>(
            redisCommandArgv(admin.get(), static_cast<int>(args.size()), argv.data(), len.data())));
        if (!r) die("redis: " + std::string(admin->errstr));
        return r;
    }

    // Any reply that is not an integer, an error included, becomes -1. Callers wait for a count to
    // reach a target, so -1 reads as not there yet.
    long long integer(const std::vector<std::string>& args) {
        const reply r = command(args);
        return r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    }

    // N shared bans, as hosts would have published them, in one pipeline.
    void seed(std::size_t n, std::int64_t expiry) {
        // The score of a member is its expiry in Unix seconds; callers pass an hour from now.
        const std::string score = std::to_string(expiry);
        const std::string key = fleet_name + ":bans";
        for (std::size_t i = 0; i < n; ++i) {
            const std::string a = nth_address(88, i);
            const char* argv[] = {"ZADD", key.c_str(), score.c_str(), a.c_str()};
            // This queues the command in the output buffer; nothing waits for the server until
            // replies are read below.
            redisAppendCommandArgv(admin.get(), 4, argv, nullptr);
        }
        // One reply has to be taken for each queued command. One left over would be handed to the
        // next `command` as if it were its own answer.
        for (std::size_t i = 0; i < n; ++i) {
            void* r = nullptr;
            if (redisGetReply(admin.get(), &r) != REDIS_OK) die("redis: seeding");
            freeReplyObject(r);
        }
    }

    // cmdstat_NAME -> calls, from INFO commandstats; `field` "usec=" for the
    // server's time in them.
    std::map<std::string, long long> calls(const std::string& field = "calls=") {
        // A line such as "cmdstat_zadd:calls=5,usec=20,usec_per_call=4.00" becomes zadd -> 5, or
        // zadd -> 20 for "usec=". The equals sign in `field` keeps "usec=" from matching
        // "usec_per_call=". This INFO is itself a command, so the callers that print differences
        // leave out "info".
        const reply r = command({"INFO", "commandstats"});
        std::map<std::string, long long> out;
        std::istringstream in(std::string(r->str, r->len));
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            const auto at = line.find(field);
            if (line.rfind("cmdstat_", 0) != 0 || colon == std::string::npos || at == std::string::npos)
                continue;
            // "cmdstat_" is 8 characters long, so the name runs from there to the colon; `atoll`
            // stops at the comma after the number.
            out[line.substr(8, colon - 8)] = std::atoll(line.c_str() + at + field.size());
        }
        return out;
    }

private:
    std::string dir;
    pid_t pid = -1;
    context admin;
};

// --- registries of this process, with their events ---

struct host {
    // Guards `fleet_bans`, which the registry's callback fills and `wait_for` reads.
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<std::string, steady::time_point> fleet_bans;  // entry -> when applied here
    // Atomic, so the modes can poll the count without taking `lock`.
    std::atomic<long> applied{0};
    // Declared last and therefore destroyed first: the callback uses the members above, which must
    // still exist until the registry is gone.
    std::unique_ptr<sentrel> registry;

    // Returns when the fleet's ban of `ip` was applied here, or a default time_point on a timeout,
    // which callers compare against.
    steady::time_point wait_for(const std::string& ip, double seconds) {
        std::unique_lock<std::mutex> hold(lock);
        const auto until = steady::now() + std::chrono::duration_cast<steady::duration>(
                                               std::chrono::duration<double>(seconds));
        // The predicate is tested before the first wait, so an event that came before this call is
        // found at once.
        if (!changed.wait_until(hold, until, [&] { return fleet_bans.count(ip) != 0; })) return {};
        return fleet_bans[ip];
    }
};

// The default limit is the largest 32-bit value, so `fail` does not reach it in these runs.
// Without `with_redis`, `o.redis` keeps its default and `server` is not used.
std::unique_ptr<host> start_host(const std::string& store, const std::string& server,
                                 std::unique_ptr<orvane::detail::firewall> fw,
                                 unsigned ban_minutes = long_time, unsigned limit = 0xffffffffu,
                                 bool with_redis = true) {
    auto h = std::make_unique<host>();
    sentrel::options o;
    if (with_redis) o.redis = server;
    o.fleet = fleet_name;
    // The callback keeps this raw pointer. The host lives on the heap, so returning or moving the
    // unique_ptr does not change its address.
    host* p = h.get();
    o.on_event = [p](const sentrel::event& e) {
        // Bans made on this host have another reason and are skipped, so the map and the count
        // cover just what came from the fleet.
        if (e.what != sentrel::event::kind::ban || e.why != sentrel::event::reason::fleet) return;
        // Read before taking the lock, so waiting for the lock does not add to the measured time.
        const auto t = steady::now();
        {
            std::lock_guard<std::mutex> hold(p->lock);
            // `emplace` keeps the first time if the same address is reported again, while
            // `applied` counts the repeat as well.
            p->fleet_bans.emplace(e.address, t);
        }
        ++p->applied;
        // The map was changed under the lock before this, so a waiter either sees the new entry in
        // its predicate or is woken here.
        p->changed.notify_all();
    };
    h->registry =
        orvane::detail::registry_access::make(ban_minutes, long_time, limit, store, o, std::move(fw));
    return h;
}

// Tests `done` before the clock, so a condition that already holds returns true without sleeping,
// and the test runs at least once even with no time left. A time taken after it can be late by up
// to one step plus the cost of one test.
bool until(const std::function<bool()>& done, double seconds, int step_ms = 1) {
    const auto end =
        steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (steady::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

// Succeeds when one pass finds all the registries in the fleet, not when each has been in it at
// some point.
void join(const std::vector<host*>& hosts) {
    if (!until(
            [&] {
                return std::all_of(hosts.begin(), hosts.end(),
                                   [](host* h) { return h->registry->is_in_fleet(); });
            },
            20))
        die("the registries did not join the fleet within 20 s");
}

void write_store(const std::string& path, std::size_t n, unsigned second) {
    std::ofstream out(path, std::ios::trunc);
    const std::string at = "-" + std::to_string(std::time(nullptr)) + "\n";
    for (std::size_t i = 0; i < n; ++i) out << nth_address(second, i) << at;
    // The lines may still sit in the stream's buffer, so a full disk shows up only after this
    // flush.
    if (!out.flush()) die("cannot write " + path);
}

// Restarts Redis empty after an outage of 1 to 1.5 s (at random: the hosts
// retry every half second from the moment it went, and a fixed outage would
// always meet them at the same point of that period), then times its refill:
// milliseconds from answering to the first ban back and to `total`.
std::pair<double, double> restart_and_refill(redis& server, long long total) {
    // The caller has already stopped the server; the outage measured here begins from that state.
    std::random_device rd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rd() % 500));
    server.start();
    // `start` returns after a successful PING, so this is the moment Redis is known to answer, and
    // both results count from it.
    const auto back = steady::now();
    steady::time_point first{};
    const std::string key = fleet_name + ":bans";
    const bool full = until(
        [&] {
            const long long n = server.integer({"ZCARD", key});
            // Set once, at the first poll that sees a ban. If that poll already sees them all,
            // both results are nearly equal.
            if (n > 0 && first == steady::time_point{}) first = steady::now();
            return n >= total;
        },
        60, 1);
    if (!full) die("Redis was not filled again within 60 s");
    return {ms_between(back, first), ms_between(back, steady::now())};
}

// --- the modes ---

int propagate(std::size_t n) {
    const std::string dir = make_dir();
    {
        // Declared before the registries, so it is destroyed after them: they close while Redis
        // still runs, and the block ends before the directory is removed.
        redis server(dir);
        auto a = start_host(dir + "/a.db", server.address(), make_firewall("null"));
        auto b = start_host(dir + "/b.db", server.address(), make_firewall("null"));
        join({a.get(), b.get()});
        // With A's call at 0 ms, its return at 2 and B's event at 5, `local` gets 2, `total` 5 and
        // `fleet` 3. If B's event comes before A's call has returned, the `fleet` sample is
        // negative.
        std::vector<double> fleet, total, local;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string ip = nth_address(77, i);
            const auto t0 = steady::now();
            if (!a->registry->ban(ip)) die("ban " + ip + " failed");
            const auto t1 = steady::now();
            const auto tb = b->wait_for(ip, 5);
            if (tb == steady::time_point{}) die(ip + " did not reach B within 5 s");
            local.push_back(ms_between(t0, t1));
            total.push_back(ms_between(t0, tb));
            fleet.push_back(ms_between(t1, tb));
        }
        std::printf(
            "= propagate null %s bans %zu | A's ban returned -> B's in force: %s | A's call -> B's: %s | A's "
            "ban: %s\n",
            transport(), n, summary(fleet).c_str(), summary(total).c_str(), summary(local).c_str());
    }
    remove_dir(dir);
    return 0;
}

int reconcile(const std::string& which, std::size_t n) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        // An hour is far longer than the waits below, so none of the seeded bans runs out during
        // the measurement.
        server.seed(n, std::time(nullptr) + 3600);
        // Built before the clock starts, so dropping the old nftables table is not counted as
        // construction.
        auto fw = make_firewall(which);
        const auto t0 = steady::now();
        auto h = start_host(dir + "/h.db", server.address(), std::move(fw), 120);
        const auto built = steady::now();
        if (!until([&] { return h->applied.load() >= static_cast<long>(n); }, 120))
            die("not all shared bans arrived within 120 s");
        const auto all = steady::now();
        // Looked at after the bans have arrived, so the printed "in the fleet" time cannot be
        // smaller than "all applied", even if the registry joined earlier.
        if (!until([&] { return h->registry->is_in_fleet(); }, 10)) die("not in the fleet");
        const auto joined = steady::now();
        const std::size_t held = h->registry->active_bans().size();
        // -1 stands for not applicable: the null firewall has no set to count.
        const long in_set = which == "nft" ? nft_elements() : -1;
        std::printf(
            "= reconcile %s bans %zu | construction %.1f | all applied %.1f | in the fleet %.1f | held %zu | "
            "in set %ld\n",
            which.c_str(), n, ms_between(t0, built), ms_between(t0, all), ms_between(t0, joined), held,
            in_set);
    }
    remove_dir(dir);
    return 0;
}

int refill(std::size_t n) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        const std::string key = fleet_name + ":bans";
        // Registry A starts with these lines while Redis is empty, so what appears under the key
        // comes from A's store.
        write_store(dir + "/a.db", n, 99);
        const auto t0 = steady::now();
        auto a = start_host(dir + "/a.db", server.address(), make_firewall("null"));
        if (!until([&] { return server.integer({"ZCARD", key}) >= static_cast<long long>(n); }, 60, 2))
            die("Redis was not filled within 60 s");
        const double first = ms_between(t0, steady::now());
        // B has no store of its own, so its bans must arrive through the fleet, and `applied` can
        // be compared with n.
        auto b = start_host(dir + "/b.db", server.address(), make_firewall("null"));
        join({a.get(), b.get()});
        if (!until([&] { return b->applied.load() >= static_cast<long>(n); }, 60)) die("B lacks bans");

        server.stop();
        // Both must see the connection go before the restart, so that neither carries on as if
        // Redis had been there throughout.
        if (!until([&] { return !a->registry->is_in_fleet() && !b->registry->is_in_fleet(); }, 10))
            die("the registries did not notice the outage");
        const auto refilled = restart_and_refill(server, static_cast<long long>(n));
        join({a.get(), b.get()});
        std::printf(
            "= refill bans %zu | a host over a %zu-line store fills an empty Redis %.1f | after a restart, "
            "Redis answering -> first ban back %.1f, all %zu %.1f\n",
            n, n, first, refilled.first, n, refilled.second);
    }
    remove_dir(dir);
    return 0;
}

// Prints how much each command's count grew, in total and divided by `n`: from 10 to 110 with n =
// 100 gives "100 (1.000 each)". A command absent from `before` counts from 0, and "info" is
// skipped because the measurement sends it.
void print_delta(const std::string& what, const std::map<std::string, long long>& before,
                 const std::map<std::string, long long>& after, std::size_t n, double seconds) {
    // `to_string` writes six decimals; cutting to five characters turns 12.345678 into 12.34.
    std::string line =
        "= ops " + what + " " + std::to_string(n) + " in " + std::to_string(seconds).substr(0, 5) + " s |";
    for (const auto& c : after) {
        const auto it = before.find(c.first);
        const long long d = c.second - (it == before.end() ? 0 : it->second);
        if (d <= 0 || c.first == "info") continue;
        char item[96];
        std::snprintf(item, sizeof item, " %s %lld (%.3f each)", c.first.c_str(), d,
                      static_cast<double>(d) / static_cast<double>(n));
        line += item;
    }
    std::puts(line.c_str());
}

int ops(std::size_t n) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        auto a = start_host(dir + "/a.db", server.address(), make_firewall("null"));
        auto b = start_host(dir + "/b.db", server.address(), make_firewall("null"));
        join({a.get(), b.get()});
        // Lets commands sent on joining finish, so they fall before the first snapshot.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        auto before = server.calls();
        auto t0 = steady::now();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string ip = nth_address(77, i);
            if (!a->registry->ban(ip)) die("ban failed");
            // Waiting for B after every ban keeps them one at a time, so the figures are those of
            // single bans and not of batches.
            if (b->wait_for(ip, 5) == steady::time_point{}) die(ip + " did not reach B");
        }
        print_delta("bans", before, server.calls(), n, ms_between(t0, steady::now()) / 1000);

        before = server.calls();
        t0 = steady::now();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string ip = nth_address(77, i);
            if (!a->registry->lift(ip)) die("lift failed");
            // The hosts record ban events but not lifts, so B is polled instead, once a
            // millisecond.
            if (!until([&] { return !b->registry->is_banned(ip); }, 5)) die(ip + " stayed banned on B");
        }
        print_delta("lifts", before, server.calls(), n, ms_between(t0, steady::now()) / 1000);

        before = server.calls();
        t0 = steady::now();
        // Two on each address: a record's first failure sets its window, the second does not.
        for (std::size_t i = 0; i < n; ++i) a->registry->fail(nth_address(66, i / 2));
        print_delta("fails", before, server.calls(), n, ms_between(t0, steady::now()) / 1000);

        // Idle: what two connected hosts send by themselves.
        before = server.calls();
        t0 = steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // With 5 as the divisor, "each" means per second, for both hosts together.
        print_delta("idle-seconds-of-2-hosts", before, server.calls(), 5,
                    ms_between(t0, steady::now()) / 1000);
    }
    remove_dir(dir);
    return 0;
}

// Two connected hosts holding N shared bans, left alone for `seconds`: what
// they ask of Redis by themselves (pings, the periodic reconciliation), the
// server's time in it, and the longest `is_banned` on one of them meanwhile.
int idle(std::size_t n, double seconds) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        server.seed(n, std::time(nullptr) + 3600);
        auto a = start_host(dir + "/a.db", server.address(), make_firewall("null"), 120);
        auto b = start_host(dir + "/b.db", server.address(), make_firewall("null"), 120);
        // The control: the same bans, no fleet, looked up in the same window.
        write_store(dir + "/c.db", n, 88);
        // Has no Redis, so its bans come from the store just written, which uses the same
        // addresses as `seed`.
        auto c = start_host(dir + "/c.db", "", make_firewall("null"), 120, 3, false);
        join({a.get(), b.get()});
        // Taken after both have joined, so the cost of fetching the N bans on joining is left out.
        const auto before = server.calls();
        const auto before_us = server.calls("usec=");
        std::atomic<bool> done{false};
        struct lookups {
            double longest = 0;
            long slow = 0, calls = 0;
        };
        const auto look = [&](sentrel& r, lookups& out) {
            // Walks the banned addresses in a circle until told to stop. Each thread writes to a
            // `lookups` of its own, so the fields need no lock.
            for (std::size_t i = 0; !done; i = (i + 1) % n, ++out.calls) {
                const auto t = steady::now();
                r.is_banned(nth_address(88, i));
                const double ms = ms_between(t, steady::now());
                out.longest = std::max(out.longest, ms);
                out.slow += ms > 1 ? 1 : 0;
            }
        };
        lookups in_fleet, alone;
        std::thread ra([&] { look(*a->registry, in_fleet); });
        std::thread rc([&] { look(*c->registry, alone); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // The plain counters may be read after the two joins below, which order the threads' last
        // writes before the reads.
        done = true;
        ra.join();
        rc.join();
        const auto after = server.calls();
        const auto after_us = server.calls("usec=");
        std::string line = "= idle 2 hosts bans " + std::to_string(n) + " for " +
                           std::to_string(seconds).substr(0, 4) + " s |";
        for (const auto& e : after) {
            const long long d = e.second - (before.count(e.first) ? before.at(e.first) : 0);
            if (d <= 0 || e.first == "info") continue;
            // `after_us` was read after `after`, and command statistics keep their entries while
            // the server runs, so `at` finds each name. The division below is by a `d` already
            // known to be positive.
            const long long us =
                after_us.at(e.first) - (before_us.count(e.first) ? before_us.at(e.first) : 0);
            char item[128];
            std::snprintf(item, sizeof item, " %s %lld (server %.0f us each)", e.first.c_str(), d,
                          static_cast<double>(us) / static_cast<double>(d));
            line += item;
        }
        char tail[256];
        std::snprintf(
            tail, sizeof tail,
            " | is_banned meanwhile, in the fleet: %ld calls, %ld over 1 ms, longest %.3f ms; alone: "
            "%ld calls, %ld over 1 ms, longest %.3f ms",
            in_fleet.calls, in_fleet.slow, in_fleet.longest, alone.calls, alone.slow, alone.longest);
        std::puts((line + tail).c_str());
    }
    remove_dir(dir);
    return 0;
}

int fail_cost(int threads, double seconds) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        auto alone = start_host(dir + "/alone.db", "", make_firewall("null"), long_time, 0xffffffffu, false);
        auto shared = start_host(dir + "/shared.db", server.address(), make_firewall("null"));
        join({shared.get()});
        // The two registries are measured one after the other with new threads, so they do not
        // compete for the processor.
        for (const bool with_redis : {false, true}) {
            sentrel& r = *(with_redis ? shared : alone)->registry;
            std::vector<std::vector<double>> took(static_cast<std::size_t>(threads));
            // Holds the threads back until all have been created; `t0` is read just before it is
            // set.
            std::atomic<bool> go{false};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    std::vector<std::string> keys;
                    for (std::size_t i = 0; i < 1024; ++i) keys.push_back(nth_address(32 + 2 * t, i));
                    while (!go) std::this_thread::yield();
                    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(
                                                         std::chrono::duration<double>(seconds));
                    // Each thread fills its own vector and the outer one does not change size
                    // meanwhile, so no lock is needed.
                    auto& mine = took[static_cast<std::size_t>(t)];
                    for (std::size_t i = 0;; i = (i + 1) % keys.size()) {
                        const auto a = steady::now();
                        // The sample's start time also serves as the deadline check, which saves a
                        // clock read per call.
                        if (a > end) break;
                        r.fail(keys[i]);
                        mine.push_back(ms_between(a, steady::now()) * 1000);
                    }
                });
            }
            const auto t0 = steady::now();
            go = true;
            for (auto& p : pool) p.join();
            const double wall = ms_between(t0, steady::now()) / 1000;
            std::vector<double> all;
            for (const auto& v : took) all.insert(all.end(), v.begin(), v.end());
            std::printf("= fail %s %s threads %d | calls %zu | %.0f calls/s | us a call: %s\n",
                        with_redis ? "redis" : "alone", with_redis ? transport() : "-", threads, all.size(),
                        static_cast<double>(all.size()) / wall, summary(all).c_str());
            std::fflush(stdout);
        }
        // If the registry dropped out, part of the redis figures may have been taken without the
        // fleet, so the output says so.
        if (!shared->registry->is_in_fleet()) std::puts("= fail note: the shared registry left the fleet");
    }
    remove_dir(dir);
    return 0;
}

// --- several processes, one per namespace ---

std::mutex out_lock;
// Registry events and the command loop may print from different threads; the lock and the single
// string keep each line whole. The flush matters because stdout is a pipe here and would otherwise
// hold lines back from the waiting parent.
void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reads one command per line and answers with one line that begins with a fixed word, which the
// parent looks for. Fleet bans appear between the answers as "event ADDRESS MICROSECONDS". End of
// input ends the loop just as "quit" does.
int host_main(const std::string& server, const std::string& store, const std::string& which) {
    sentrel::options o;
    o.redis = server;
    o.fleet = fleet_name;
    o.on_event = [](const sentrel::event& e) {
        if (e.what == sentrel::event::kind::ban && e.why == sentrel::event::reason::fleet)
            say("event " + e.address + " " + std::to_string(wall_us()));
    };
    // Made before "start" is said, so that line and "ready" enclose the registry's construction
    // alone.
    auto fw = make_firewall(which);
    say("start " + std::to_string(wall_us()));
    auto r = orvane::detail::registry_access::make(60, 60, 3, store, o, std::move(fw));
    say("ready " + std::to_string(wall_us()));
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string verb, ip;
        in >> verb >> ip;
        if (verb == "fleet") {
            say(std::string("fleet ") + (r->is_in_fleet() ? "1" : "0"));
        } else if (verb == "ban") {
            const auto t0 = wall_us();
            const bool ok = r->ban(ip);
            const auto t1 = wall_us();
            say("banned " + ip + " " + (ok ? "1 " : "0 ") + std::to_string(t0) + " " + std::to_string(t1));
        } else if (verb == "flood") {
            // N new bans from 16 threads, as a busy host makes them.
            const std::size_t n = static_cast<std::size_t>(std::stoul(ip));
            std::atomic<std::size_t> next{0};
            std::atomic<std::size_t> failed{0};
            const auto t0 = wall_us();
            std::vector<std::thread> pool;
            for (int t = 0; t < 16; ++t) {
                pool.emplace_back([&] {
                    // `next++` hands each index to one thread; a thread ends when it draws one at
                    // or past n.
                    for (std::size_t i; (i = next++) < n;) failed += r->ban(nth_address(120, i)) ? 0 : 1;
                });
            }
            for (auto& p : pool) p.join();
            say("flooded " + std::to_string(failed.load()) + " " + std::to_string(t0) + " " +
                std::to_string(wall_us()));
        } else if (verb == "inset") {
            say("inset " + std::to_string(which == "nft" ? nft_elements() : -1) + " " +
                std::to_string(r->active_bans().size()));
        } else if (verb == "quit") {
            break;
        }
    }
    // The registry is closed before "bye", so the parent knows that the store and the connection
    // are finished with when it reads that line.
    r.reset();
    say("bye");
    return 0;
}

// One child host: its pipes and what it said.
struct child {
    pid_t pid = -1;
    FILE* in = nullptr;
    std::thread reader;
    // Guards `lines` and `events`, which the reader thread fills while the main thread searches
    // them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::unordered_map<std::string, std::int64_t> events;  // entry -> wall_us

    void send(const std::string& line) {
        // The stream is buffered, so the flush below is what makes the command reach the child
        // now.
        std::fputs((line + "\n").c_str(), in);
        std::fflush(in);
    }
    // The first line said since `from` that starts with `prefix`.
    std::string expect(const std::string& prefix, std::size_t& from, double seconds) {
        // `from` is the caller's place in `lines` and moves past everything looked at, matching or
        // not. With "start 5" and "ready 9", asking for "ready" from 0 returns the second and
        // leaves 2, so a later search for "start" will not find the first. A timeout returns an
        // empty string.
        std::unique_lock<std::mutex> hold(lock);
        const auto end = steady::now() +
                         std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            for (; from < lines.size(); ++from) {
                if (lines[from].rfind(prefix, 0) == 0) return lines[from++];
            }
            // On a timeout the lines are searched once more if new ones arrived in the meantime.
            if (changed.wait_until(hold, end) == std::cv_status::timeout && from >= lines.size()) return "";
        }
    }
};

void spawn(child& c, const std::string& ns, const std::vector<std::string>& args) {
    // `to` carries commands to the child's stdin and `from` brings back its stdout; index 0 is the
    // reading end.
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) die("pipe");
    c.pid = ::fork();
    if (c.pid < 0) die("fork");
    if (c.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(to[0], 0);
        ::dup2(from[1], 1);
        ::close(to[1]);
        ::close(from[0]);
        std::vector<std::string> all = {"ip", "netns", "exec", ns};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These point into the strings of `all`, which must not change before the exec. The list
        // has to end with a null pointer.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("ip", argv.data());
        std::_Exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    c.in = ::fdopen(to[1], "w");
    // The parent's copy of the writing end was closed just above. If it stayed open, `fgets` would
    // not see the end of the output when the child exits, and the reader could not be joined.
    FILE* out = ::fdopen(from[0], "r");
    // The thread holds a reference to `c`, so the child must not move while it runs; the hosts are
    // kept by unique_ptr for that.
    c.reader = std::thread([&c, out] {
        char buf[512];
        while (std::fgets(buf, sizeof buf, out) != nullptr) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            std::lock_guard<std::mutex> hold(c.lock);
            if (line.rfind("event ", 0) == 0) {
                const auto sp = line.find(' ', 6);
                c.events[line.substr(6, sp - 6)] = std::atoll(line.c_str() + sp + 1);
            } else {
                c.lines.push_back(line);
            }
            // Wakes both `expect` and the wait for an event in `hosts_main`, which share this
            // condition variable.
            c.changed.notify_all();
        }
        std::fclose(out);
    });
}

using children = std::vector<std::unique_ptr<child>>;

std::string in_sets(children& hosts, std::vector<std::size_t>& read) {
    std::string sets;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        hosts[i]->send("inset");
        // Cutting off "inset " leaves two figures per host: elements in the nftables set, then
        // bans the registry lists. "inset 200 200" adds " 200 200". After a timeout the answer is
        // empty and `substr` throws, which `main` reports.
        sets += " " + hosts[i]->expect("inset", read[i], 10).substr(6);
    }
    return sets;
}

// True if all the hosts give the wanted answer, in or out. It stops at the first that does not;
// the rest have not been asked yet, so they leave no unread answers behind.
bool all_in_fleet(children& hosts, std::vector<std::size_t>& read, bool in) {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        hosts[i]->send("fleet");
        if (hosts[i]->expect("fleet", read[i], 5) != (in ? "fleet 1" : "fleet 0")) return false;
    }
    return true;
}

// The flood's addresses.
bool flooded(const std::string& entry) {
    return entry.rfind("10.120.", 0) == 0;
}

std::size_t flood_events(child& c) {
    std::lock_guard<std::mutex> hold(c.lock);
    return static_cast<std::size_t>(
        std::count_if(c.events.begin(), c.events.end(), [](const auto& e) { return flooded(e.first); }));
}

// The latest time at which this child applied a ban of the flood, or 0 if it has none.
std::int64_t last_flood_event(child& c) {
    std::lock_guard<std::mutex> hold(c.lock);
    std::int64_t last = 0;
    for (const auto& e : c.events) {
        if (flooded(e.first)) last = std::max(last, e.second);
    }
    return last;
}

// Words count from 0, so in "flooded 0 100 250" field 2 is 100. A missing word gives 0, so callers
// for whom 0 means success must test for an empty line themselves.
std::int64_t field(const std::string& line, int at) {
    std::istringstream in(line);
    std::string word;
    for (int i = 0; i < at && in >> word;) ++i;
    std::int64_t v = 0;
    in >> v;
    return v;
}

void start_child(std::unique_ptr<child>& c, std::size_t i, const std::string& self, const std::string& server,
                 const std::string& dir) {
    // Indexes start at 0 but the variables, store names and messages at 1. The same index gives
    // the same store file, so a host that is started again finds the bans it had.
    const char* ns = std::getenv(("SANDBOX_HOST_NS_" + std::to_string(i + 1)).c_str());
    if (ns == nullptr)
        die("no SANDBOX_HOST_NS_" + std::to_string(i + 1) + ": run under scripts/sandbox --hosts");
    // Replaces any earlier child, whose reader must already be joined: destroying a running
    // std::thread ends the program.
    c = std::make_unique<child>();
    spawn(*c, ns, {self, "host", server, dir + "/host" + std::to_string(i + 1) + ".db", "nft"});
}

void stop_child(child& c, std::size_t& read) {
    c.send("quit");
    // Waits for the registry's orderly end before closing the pipe. The reader comes last, because
    // its loop ends when the child's output closes.
    c.expect("bye", read, 30);
    std::fclose(c.in);
    ::waitpid(c.pid, nullptr, 0);
    c.reader.join();
}

// The last host leaves; the first bans `missed` more from 16 threads; the
// last comes back over its store and catches up. Then Redis restarts empty
// and the hosts fill it again.
void outage(redis& server, children& hosts, std::vector<std::size_t>& read, std::size_t n, std::size_t missed,
            const std::string& self, const std::string& dir) {
    const std::size_t last = hosts.size() - 1;
    stop_child(*hosts[last], read[last]);
    hosts[0]->send("flood " + std::to_string(missed));
    const std::string flooded = hosts[0]->expect("flooded", read[0], 120);
    // An empty line means no answer in time and has to be tested separately, since `field` would
    // return 0 for it, the same as no failed bans.
    if (flooded.empty() || field(flooded, 1) != 0) die("the flood failed: " + flooded);
    // With two hosts the last is also the second and is away now, so there is no other host to
    // check and its time is printed as 0.
    if (last > 1 && !until([&] { return flood_events(*hosts[1]) >= missed; }, 60))
        die("host 2 lacks the flood's bans");
    const double flood_s = static_cast<double>(field(flooded, 3) - field(flooded, 2)) / 1e6;
    const double second_s =
        last > 1 ? static_cast<double>(last_flood_event(*hosts[1]) - field(flooded, 2)) / 1e6 : 0;

    start_child(hosts[last], last, self, server.address(), dir);
    // The new child starts with an empty list of lines, so the old place in it no longer applies.
    read[last] = 0;
    const std::string started = hosts[last]->expect("start", read[last], 30);
    const std::string ready = hosts[last]->expect("ready", read[last], 30);
    // The new child's event map starts empty too, so these are bans received since its return.
    if (!until([&] { return flood_events(*hosts[last]) >= missed; }, 120))
        die("the returning host did not catch up");
    // Both hosts stamp with CLOCK_REALTIME in microseconds, so stamps from different processes can
    // be subtracted; dividing by 1000 gives milliseconds.
    const std::int64_t t0 = field(started, 1);
    std::printf(
        "= outage nft flood of %zu on host 1 from 16 threads %.3f s | all on host 2 %.3f s after it began | "
        "host %zu back over its store: constructed %.1f ms, all %zu applied %.1f ms after its start | "
        "in set, listed per host:%s\n",
        missed, flood_s, second_s, last + 1, static_cast<double>(field(ready, 1) - t0) / 1000, missed,
        static_cast<double>(last_flood_event(*hosts[last]) - t0) / 1000, in_sets(hosts, read).c_str());
    std::fflush(stdout);

    // The bans made in turn plus those of the flood must all be back before the refill counts as
    // complete.
    const long long total = static_cast<long long>(n + missed);
    server.stop();
    if (!until([&] { return all_in_fleet(hosts, read, false); }, 10, 20))
        die("the hosts did not notice the outage");
    const auto refilled = restart_and_refill(server, total);
    const auto full = steady::now();
    if (!until([&] { return all_in_fleet(hosts, read, true); }, 20, 20)) die("the hosts did not come back");
    std::printf(
        "= restart nft hosts %zu bans %lld | Redis answering -> first ban back %.1f ms, all held %.1f ms | "
        "all back in the fleet %.1f ms later\n",
        hosts.size(), total, refilled.first, refilled.second, ms_between(full, steady::now()));
}

int hosts_main(int count, std::size_t n, std::size_t missed) {
    if (!in_sandbox()) die("hosts only inside scripts/sandbox --hosts");
    if (tcp_port != 0) die("hosts reach Redis on its Unix socket only");
    const std::string dir = make_dir();
    {
        redis server(dir);
        children hosts(static_cast<std::size_t>(count));
        // One place per host in its child's lines, carried from one `expect` to the next.
        std::vector<std::size_t> read(hosts.size(), 0);
        char buf[4096];
        // The children are run by this path, since /proc/self/exe inside them would name `ip`.
        // `readlink` adds no terminating null, so the length it returns is used.
        const ssize_t len = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (len <= 0) die("readlink /proc/self/exe");
        const std::string self(buf, static_cast<std::size_t>(len));
        // All are started before any is waited for, so they come up side by side.
        for (std::size_t i = 0; i < hosts.size(); ++i) start_child(hosts[i], i, self, server.address(), dir);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (hosts[i]->expect("ready", read[i], 30).empty())
                die("host " + std::to_string(i + 1) + " did not start");
        }
        if (!until([&] { return all_in_fleet(hosts, read, true); }, 20, 50))
            die("the hosts did not join the fleet within 20 s");

        // Each host bans in turn; a ban is timed until every other host holds it.
        std::vector<double> fleet, total, local;
        for (std::size_t k = 0; k < n; ++k) {
            // With 3 hosts, ban number 4 is made by index 1, the second host.
            const std::size_t a = k % hosts.size();
            const std::string ip = nth_address(77, k);
            hosts[a]->send("ban " + ip);
            const std::string said = hosts[a]->expect("banned " + ip, read[a], 10);
            // If no answer came, `said` is empty and field 2 reads 0, so a timeout counts as a
            // failed ban.
            if (field(said, 2) != 1) die("host " + std::to_string(a + 1) + " could not ban " + ip);
            const std::int64_t t0 = field(said, 3);
            const std::int64_t t1 = field(said, 4);
            local.push_back(static_cast<double>(t1 - t0) / 1000);
            for (std::size_t b = 0; b < hosts.size(); ++b) {
                if (b == a) continue;
                child& c = *hosts[b];
                std::unique_lock<std::mutex> hold(c.lock);
                // Hosts are waited for in turn, but each time is the child's own stamp, so waiting
                // for one adds nothing to the figure of the next.
                if (!c.changed.wait_for(hold, std::chrono::seconds(5),
                                        [&] { return c.events.count(ip) != 0; }))
                    die(ip + " did not reach host " + std::to_string(b + 1) + " within 5 s");
                const std::int64_t tb = c.events[ip];
                // As in `propagate`, this is negative if the other host applied the ban before the
                // first one's call returned.
                fleet.push_back(static_cast<double>(tb - t1) / 1000);
                total.push_back(static_cast<double>(tb - t0) / 1000);
            }
        }
        std::printf(
            "= hosts nft %d bans %zu | A's ban returned -> B's in force: %s | A's call -> B's: %s | "
            "A's ban: %s | in set, listed per host:%s\n",
            count, n, summary(fleet).c_str(), summary(total).c_str(), summary(local).c_str(),
            in_sets(hosts, read).c_str());
        std::fflush(stdout);
        if (missed > 0) outage(server, hosts, read, n, missed, self, dir);
        for (std::size_t i = 0; i < hosts.size(); ++i) stop_child(*hosts[i], read[i]);
    }
    remove_dir(dir);
    return 0;
}

int usage() {
    std::fputs(
        "usage: sentrel-fleet-cost [--tcp PORT] propagate N | reconcile null|nft N | refill N | ops N | idle "
        "N SECONDS |\n"
        "       fail THREADS SECONDS | hosts H N [M] | host REDIS STORE null|nft\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    // Removes the option and its value, so the modes below find their name at index 0 either way.
    if (a.size() >= 2 && a[0] == "--tcp") {
        tcp_port = std::stoi(a[1]);
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) return usage();
    // `at` and `stoul` throw on a missing or unreadable number; the handler below turns that into
    // a message and exit status 1, while a wrong mode or count of arguments gives the usage text
    // and 2.
    const auto num = [&](std::size_t i) { return static_cast<std::size_t>(std::stoul(a.at(i))); };
    try {
        if (a[0] == "propagate" && a.size() == 2) return propagate(num(1));
        if (a[0] == "reconcile" && a.size() == 3) return reconcile(a[1], num(2));
        if (a[0] == "refill" && a.size() == 2) return refill(num(1));
        if (a[0] == "ops" && a.size() == 2) return ops(num(1));
        if (a[0] == "idle" && a.size() == 3) return idle(num(1), std::stod(a[2]));
        if (a[0] == "fail" && a.size() == 3) return fail_cost(static_cast<int>(num(1)), std::stod(a[2]));
        if (a[0] == "hosts" && (a.size() == 3 || a.size() == 4))
            return hosts_main(static_cast<int>(num(1)), num(2), a.size() == 4 ? num(3) : 0);
        // The form in which `start_child` runs this program again inside a namespace.
        if (a[0] == "host" && a.size() == 4) return host_main(a[1], a[2], a[3]);
    } catch (const std::exception& e) {
        die(e.what());
    }
    return usage();
}
