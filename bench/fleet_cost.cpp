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
//   ops N                INFO commandstats deltas over N bans, N lifts and N
//                        fails (two registries, a null firewall)
//   fail THREADS SECONDS `fail` with and without `redis`, THREADS threads
//   hosts H N            H processes, host I in namespace $SANDBOX_HOST_NS_I
//                        over nftables: N bans, made in turn by each host,
//                        the time until every other host's ban is in force
//   host ...             one host for `hosts`, driven on stdin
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "firewall.h"
#include "nft.h"

namespace {

using orvane::sentrel;
using orvane::detail::ban_request;
using steady = std::chrono::steady_clock;
constexpr unsigned long_time = 70000000;  // minutes: nothing expires during a run
const std::string fleet_name = "bench";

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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string summary(const std::vector<double>& v) {
    char out[128];
    std::snprintf(out, sizeof out, "median %.3f p90 %.3f max %.3f", percentile(v, 0.5), percentile(v, 0.9),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return out;
}

std::string nth_address(unsigned second, std::size_t i) {
    return "10." + std::to_string(second + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

std::string make_dir() {
    char tmpl[] = "/tmp/sentrel-fleet-cost.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot create a scratch directory");
    ::chmod(tmpl, 0755);
    return tmpl;
}

void remove_dir(const std::string& dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

class null_firewall final : public orvane::detail::firewall {
public:
    std::size_t batch_limit() const override { return 1000; }  // as nftables
    bool ensure(const std::vector<ban_request>&) override { return true; }
    bool ban(const std::vector<ban_request>&) override { return true; }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        return std::vector<bool>(batch.size(), true);
    }
};

bool in_sandbox() {
    const char* ns = std::getenv("SANDBOX_SERVER_NS");
    return ns != nullptr && *ns != '\0';
}

std::unique_ptr<orvane::detail::firewall> make_firewall(const std::string& which) {
    if (which == "null") return std::make_unique<null_firewall>();
    if (which != "nft") die("firewall must be null or nft");
    // nftables only in a throwaway namespace: bench/fleet-cost runs it there.
    if (!in_sandbox()) die("nft only inside scripts/sandbox");
    if (std::system("! nft list table inet sentrel >/dev/null 2>&1 || nft delete table inet sentrel") != 0)
        die("cannot drop table inet sentrel");
    return orvane::detail::make_nft(orvane::detail::nft_path::in_process);
}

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

class redis {
public:
    explicit redis(std::string dir) : dir(std::move(dir)) { start(); }
    ~redis() { stop(); }
    redis(const redis&) = delete;
    redis& operator=(const redis&) = delete;

    std::string socket() const { return dir + "/redis.sock"; }
    std::string address() const { return "unix:" + socket(); }

    void start() {
        ::unlink(socket().c_str());
        pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int log = ::open((dir + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            const std::string sock = socket();
            ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", sock.c_str(),
                     "--unixsocketperm", "777", "--save", "", "--appendonly", "no", "--dir", dir.c_str(),
                     "--daemonize", "no", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        for (int i = 0; i < 1000; ++i) {
            admin = connect();
            if (admin) return;
            ::usleep(10000);
        }
        die("redis-server did not answer within 10 s (see " + dir + "/redis.log)");
    }

    void stop() {
        admin.reset();
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    context connect() const {
        context c(redisConnectUnix(socket().c_str()));
        if (!c || c->err != 0) return nullptr;
        reply r(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
        if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
        return c;
    }

    reply command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> len;
        for (const auto& a : args) argv.push_back(a.data()), len.push_back(a.size());
        reply r(static_cast<redisReply*>(
            redisCommandArgv(admin.get(), static_cast<int>(args.size()), argv.data(), len.data())));
        if (!r) die("redis: " + std::string(admin->errstr));
        return r;
    }

    long long integer(const std::vector<std::string>& args) {
        const reply r = command(args);
        return r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    }

    // N shared bans, as hosts would have published them, in one pipeline.
    void seed(std::size_t n, std::int64_t expiry) {
        const std::string score = std::to_string(expiry);
        const std::string key = fleet_name + ":bans";
        for (std::size_t i = 0; i < n; ++i) {
            const std::string a = nth_address(88, i);
            const char* argv[] = {"ZADD", key.c_str(), score.c_str(), a.c_str()};
            redisAppendCommandArgv(admin.get(), 4, argv, nullptr);
        }
        for (std::size_t i = 0; i < n; ++i) {
            void* r = nullptr;
            if (redisGetReply(admin.get(), &r) != REDIS_OK) die("redis: seeding");
            freeReplyObject(r);
        }
    }

    // cmdstat_NAME -> calls, from INFO commandstats.
    std::map<std::string, long long> calls() {
        const reply r = command({"INFO", "commandstats"});
        std::map<std::string, long long> out;
        std::istringstream in(std::string(r->str, r->len));
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            const auto at = line.find("calls=");
            if (line.rfind("cmdstat_", 0) != 0 || colon == std::string::npos || at == std::string::npos)
                continue;
            out[line.substr(8, colon - 8)] = std::atoll(line.c_str() + at + 6);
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
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<std::string, steady::time_point> fleet_bans;  // entry -> when applied here
    std::atomic<long> applied{0};
    std::unique_ptr<sentrel> registry;

    steady::time_point wait_for(const std::string& ip, double seconds) {
        std::unique_lock<std::mutex> hold(lock);
        const auto until = steady::now() + std::chrono::duration_cast<steady::duration>(
                                               std::chrono::duration<double>(seconds));
        if (!changed.wait_until(hold, until, [&] { return fleet_bans.count(ip) != 0; })) return {};
        return fleet_bans[ip];
    }
};

std::unique_ptr<host> start_host(const std::string& store, const std::string& server,
                                 std::unique_ptr<orvane::detail::firewall> fw,
                                 unsigned ban_minutes = long_time, unsigned limit = 0xffffffffu,
                                 bool with_redis = true) {
    auto h = std::make_unique<host>();
    sentrel::options o;
    if (with_redis) o.redis = server;
    o.fleet = fleet_name;
    host* p = h.get();
    o.on_event = [p](const sentrel::event& e) {
        if (e.what != sentrel::event::kind::ban || e.why != sentrel::event::reason::fleet) return;
        const auto t = steady::now();
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->fleet_bans.emplace(e.address, t);
        }
        ++p->applied;
        p->changed.notify_all();
    };
    h->registry =
        orvane::detail::registry_access::make(ban_minutes, long_time, limit, store, o, std::move(fw));
    return h;
}

bool until(const std::function<bool()>& done, double seconds, int step_ms = 1) {
    const auto end =
        steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (steady::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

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
    if (!out.flush()) die("cannot write " + path);
}

// --- the modes ---

int propagate(std::size_t n) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        auto a = start_host(dir + "/a.db", server.address(), make_firewall("null"));
        auto b = start_host(dir + "/b.db", server.address(), make_firewall("null"));
        join({a.get(), b.get()});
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
            "= propagate null bans %zu | A's ban returned -> B's in force: %s | A's call -> B's: %s | A's "
            "ban: %s\n",
            n, summary(fleet).c_str(), summary(total).c_str(), summary(local).c_str());
    }
    remove_dir(dir);
    return 0;
}

int reconcile(const std::string& which, std::size_t n) {
    const std::string dir = make_dir();
    {
        redis server(dir);
        server.seed(n, std::time(nullptr) + 3600);
        auto fw = make_firewall(which);
        const auto t0 = steady::now();
        auto h = start_host(dir + "/h.db", server.address(), std::move(fw), 120);
        const auto built = steady::now();
        if (!until([&] { return h->applied.load() >= static_cast<long>(n); }, 120))
            die("not all shared bans arrived within 120 s");
        const auto all = steady::now();
        if (!until([&] { return h->registry->is_in_fleet(); }, 10)) die("not in the fleet");
        const auto joined = steady::now();
        const std::size_t held = h->registry->active_bans().size();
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
        write_store(dir + "/a.db", n, 99);
        const auto t0 = steady::now();
        auto a = start_host(dir + "/a.db", server.address(), make_firewall("null"));
        if (!until([&] { return server.integer({"ZCARD", key}) >= static_cast<long long>(n); }, 60, 2))
            die("Redis was not filled within 60 s");
        const double first = ms_between(t0, steady::now());
        auto b = start_host(dir + "/b.db", server.address(), make_firewall("null"));
        join({a.get(), b.get()});
        if (!until([&] { return b->applied.load() >= static_cast<long>(n); }, 60)) die("B lacks bans");

        server.stop();
        if (!until([&] { return !a->registry->is_in_fleet() && !b->registry->is_in_fleet(); }, 10))
            die("the registries did not notice the outage");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        server.start();
        const auto back = steady::now();
        if (!until([&] { return server.integer({"ZCARD", key}) >= static_cast<long long>(n); }, 60, 2))
            die("Redis was not filled again within 60 s");
        const auto full = steady::now();
        join({a.get(), b.get()});
        const auto joined = steady::now();
        std::printf(
            "= refill bans %zu | a host over a %zu-line store fills an empty Redis %.1f | after a restart, "
            "answering -> all %zu held %.1f | both back in the fleet %.1f\n",
            n, n, first, n, ms_between(back, full), ms_between(back, joined));
    }
    remove_dir(dir);
    return 0;
}

void print_delta(const std::string& what, const std::map<std::string, long long>& before,
                 const std::map<std::string, long long>& after, std::size_t n, double seconds) {
    std::string line =
        "= ops " + what + " " + std::to_string(n) + " in " + std::to_string(seconds).substr(0, 5) + " s |";
    for (const auto& c : after) {
        const auto it = before.find(c.first);
        const long long d = c.second - (it == before.end() ? 0 : it->second);
        if (d <= 0 || c.first == "info") continue;
        char part[96];
        std::snprintf(part, sizeof part, " %s %lld (%.3f each)", c.first.c_str(), d,
                      static_cast<double>(d) / static_cast<double>(n));
        line += part;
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
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        auto before = server.calls();
        auto t0 = steady::now();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string ip = nth_address(77, i);
            if (!a->registry->ban(ip)) die("ban failed");
            if (b->wait_for(ip, 5) == steady::time_point{}) die(ip + " did not reach B");
        }
        print_delta("bans", before, server.calls(), n, ms_between(t0, steady::now()) / 1000);

        before = server.calls();
        t0 = steady::now();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string ip = nth_address(77, i);
            if (!a->registry->lift(ip)) die("lift failed");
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
        print_delta("idle-seconds-of-2-hosts", before, server.calls(), 5,
                    ms_between(t0, steady::now()) / 1000);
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
        for (const bool with_redis : {false, true}) {
            sentrel& r = *(with_redis ? shared : alone)->registry;
            std::vector<std::vector<double>> took(static_cast<std::size_t>(threads));
            std::atomic<bool> go{false};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    std::vector<std::string> keys;
                    for (std::size_t i = 0; i < 1024; ++i) keys.push_back(nth_address(32 + 2 * t, i));
                    while (!go) std::this_thread::yield();
                    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(
                                                         std::chrono::duration<double>(seconds));
                    auto& mine = took[static_cast<std::size_t>(t)];
                    for (std::size_t i = 0;; i = (i + 1) % keys.size()) {
                        const auto a = steady::now();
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
            std::printf("= fail %s threads %d | calls %zu | %.0f calls/s | us a call: %s\n",
                        with_redis ? "redis" : "alone", threads, all.size(),
                        static_cast<double>(all.size()) / wall, summary(all).c_str());
            std::fflush(stdout);
        }
        if (!shared->registry->is_in_fleet()) std::puts("= fail note: the shared registry left the fleet");
    }
    remove_dir(dir);
    return 0;
}

// --- several processes, one per namespace ---

std::mutex out_lock;
void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int host_main(const std::string& server, const std::string& store, const std::string& which) {
    sentrel::options o;
    o.redis = server;
    o.fleet = fleet_name;
    o.on_event = [](const sentrel::event& e) {
        if (e.what == sentrel::event::kind::ban && e.why == sentrel::event::reason::fleet)
            say("event " + e.address + " " + std::to_string(wall_us()));
    };
    auto r = orvane::detail::registry_access::make(60, 60, 3, store, o, make_firewall(which));
    say("ready");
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
        } else if (verb == "inset") {
            say("inset " + std::to_string(which == "nft" ? nft_elements() : -1) + " " +
                std::to_string(r->active_bans().size()));
        } else if (verb == "quit") {
            break;
        }
    }
    r.reset();
    say("bye");
    return 0;
}

// One child host: its pipes and what it said.
struct child {
    pid_t pid = -1;
    FILE* in = nullptr;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::unordered_map<std::string, std::int64_t> events;  // entry -> wall_us

    void send(const std::string& line) {
        std::fputs((line + "\n").c_str(), in);
        std::fflush(in);
    }
    // The first line said since `from` that starts with `prefix`.
    std::string expect(const std::string& prefix, std::size_t& from, double seconds) {
        std::unique_lock<std::mutex> hold(lock);
        const auto end = steady::now() +
                         std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            for (; from < lines.size(); ++from) {
                if (lines[from].rfind(prefix, 0) == 0) return lines[from++];
            }
            if (changed.wait_until(hold, end) == std::cv_status::timeout && from >= lines.size()) return "";
        }
    }
};

void spawn(child& c, const std::string& ns, const std::vector<std::string>& args) {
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
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("ip", argv.data());
        std::_Exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    c.in = ::fdopen(to[1], "w");
    FILE* out = ::fdopen(from[0], "r");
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
            c.changed.notify_all();
        }
        std::fclose(out);
    });
}

int hosts_main(int count, std::size_t n) {
    if (!in_sandbox()) die("hosts only inside scripts/sandbox --hosts");
    const std::string dir = make_dir();
    {
        redis server(dir);
        std::vector<std::unique_ptr<child>> hosts;
        std::vector<std::size_t> read(static_cast<std::size_t>(count), 0);
        char self[4096];
        const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0) die("readlink /proc/self/exe");
        self[len] = '\0';
        for (int i = 1; i <= count; ++i) {
            const char* ns = std::getenv(("SANDBOX_HOST_NS_" + std::to_string(i)).c_str());
            if (ns == nullptr)
                die("no SANDBOX_HOST_NS_" + std::to_string(i) + ": run under scripts/sandbox --hosts");
            hosts.push_back(std::make_unique<child>());
            spawn(*hosts.back(), ns,
                  {self, "host", server.address(), dir + "/host" + std::to_string(i) + ".db", "nft"});
        }
        for (int i = 0; i < count; ++i) {
            if (hosts[i]->expect("ready", read[i], 30).empty())
                die("host " + std::to_string(i + 1) + " did not start");
        }
        const bool joined = until(
            [&] {
                for (int i = 0; i < count; ++i) {
                    hosts[i]->send("fleet");
                    if (hosts[i]->expect("fleet", read[i], 5) != "fleet 1") return false;
                }
                return true;
            },
            20, 50);
        if (!joined) die("the hosts did not join the fleet within 20 s");

        std::vector<double> fleet, total, local;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t a = k % static_cast<std::size_t>(count);
            const std::string ip = nth_address(77, k);
            hosts[a]->send("ban " + ip);
            std::istringstream said(hosts[a]->expect("banned " + ip, read[a], 10));
            std::string word, addr;
            int ok = 0;
            std::int64_t t0 = 0, t1 = 0;
            said >> word >> addr >> ok >> t0 >> t1;
            if (ok != 1) die("host " + std::to_string(a + 1) + " could not ban " + ip);
            local.push_back(static_cast<double>(t1 - t0) / 1000);
            for (std::size_t b = 0; b < hosts.size(); ++b) {
                if (b == a) continue;
                child& c = *hosts[b];
                std::unique_lock<std::mutex> hold(c.lock);
                if (!c.changed.wait_for(hold, std::chrono::seconds(5),
                                        [&] { return c.events.count(ip) != 0; }))
                    die(ip + " did not reach host " + std::to_string(b + 1) + " within 5 s");
                const std::int64_t tb = c.events[ip];
                fleet.push_back(static_cast<double>(tb - t1) / 1000);
                total.push_back(static_cast<double>(tb - t0) / 1000);
            }
        }
        std::string sets;
        for (int i = 0; i < count; ++i) {
            hosts[i]->send("inset");
            sets += " " + hosts[i]->expect("inset", read[i], 10).substr(6);
        }
        std::printf(
            "= hosts nft %d bans %zu | A's ban returned -> B's in force: %s | A's call -> B's: %s | "
            "A's ban: %s | in set, listed per host:%s\n",
            count, n, summary(fleet).c_str(), summary(total).c_str(), summary(local).c_str(), sets.c_str());
        for (int i = 0; i < count; ++i) {
            hosts[i]->send("quit");
            hosts[i]->expect("bye", read[i], 30);
            std::fclose(hosts[i]->in);
            ::waitpid(hosts[i]->pid, nullptr, 0);
            hosts[i]->reader.join();
        }
    }
    remove_dir(dir);
    return 0;
}

int usage() {
    std::fputs(
        "usage: sentrel-fleet-cost propagate N | reconcile null|nft N | refill N | ops N |\n"
        "       fail THREADS SECONDS | hosts H N | host REDIS STORE null|nft\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const auto num = [&](std::size_t i) { return static_cast<std::size_t>(std::stoul(a.at(i))); };
    try {
        if (a[0] == "propagate" && a.size() == 2) return propagate(num(1));
        if (a[0] == "reconcile" && a.size() == 3) return reconcile(a[1], num(2));
        if (a[0] == "refill" && a.size() == 2) return refill(num(1));
        if (a[0] == "ops" && a.size() == 2) return ops(num(1));
        if (a[0] == "fail" && a.size() == 3) return fail_cost(static_cast<int>(num(1)), std::stod(a[2]));
        if (a[0] == "hosts" && a.size() == 3) return hosts_main(static_cast<int>(num(1)), num(2));
        if (a[0] == "host" && a.size() == 4) return host_main(a[1], a[2], a[3]);
    } catch (const std::exception& e) {
        die(e.what());
    }
    return usage();
}
