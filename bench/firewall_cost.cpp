// The registry over a real firewall: one ban with N bans already listed, a
// flood of bans from 16 threads, a start over a large store, and what other
// threads' fail/unfail wait during a flood of bans. Meant for the real ufw and
// nftables of a throwaway namespace (bench/firewall-cost runs it there): it
// deletes that namespace's table inet sentrel.
//
// Usage: sentrel-firewall-cost MODE FIREWALL ARG...
//   ban      FIREWALL N REPS   one ban, N bans listed (ufw: rules already written)
//   flood    FIREWALL COUNT    COUNT bans from 16 threads
//   start    FIREWALL N        construction over an N-line store, after a flush
//   failwait FIREWALL BANS     other threads' fail/unfail while `fail` bans BANS addresses
// FIREWALL: nft (in-process), nft-sudo (`sudo nft`, as root) or ufw.
// Each prints one line of figures (milliseconds unless named otherwise); raw
// samples go to $SENTREL_RAW when it names a file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "nft.h"
#include "support.h"

namespace {

using bench_support::ms_since;
using bench_support::percentile;

using namespace orvane::detail;
using clock_type = std::chrono::steady_clock;
constexpr unsigned long_time = 70000000;  // minutes: nothing expires during a run

// The i-th listed address (10.64.0.0/10), as bench/firewall-cost writes ufw's rules.
std::string listed(std::size_t i) {
    return "10." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// The i-th new address of a run, distinct from every listed one.
std::string fresh(std::size_t i) {
    return "10." + std::to_string(160 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// Counts the firewall's ban commands and the addresses they carry.
class counting final : public firewall {
public:
    explicit counting(std::unique_ptr<firewall> inner, std::atomic<long>& commands,
                      std::atomic<long>& addresses)
        : inner(std::move(inner)), commands(commands), addresses(addresses) {}
    std::size_t batch_limit() const override { return inner->batch_limit(); }
    bool intact() override { return inner->intact(); }
    bool ensure(const std::vector<ban_request>& in_force) override { return inner->ensure(in_force); }
    bool ban(const std::vector<ban_request>& batch) override {
        ++commands;
        addresses += static_cast<long>(batch.size());
        return inner->ban(batch);
    }
    std::vector<bool> lift(const std::vector<std::string>& batch) override { return inner->lift(batch); }

private:
    std::unique_ptr<firewall> inner;
    std::atomic<long>& commands;
    std::atomic<long>& addresses;
};

std::atomic<long> commands{0};
std::atomic<long> addresses{0};
std::string which;

std::unique_ptr<firewall> make_firewall() {
    std::unique_ptr<firewall> fw;
    if (which == "ufw")
        fw = make_ufw();
    else if (which == "nft")
        fw = make_nft(nft_path::in_process);
    else if (which == "nft-sudo")
        fw = make_nft(nft_path::sudo);
    else {
        std::fprintf(stderr, "unknown firewall %s\n", which.c_str());
        std::exit(2);
    }
    return std::make_unique<counting>(std::move(fw), commands, addresses);
}

std::unique_ptr<orvane::sentrel> registry(const std::string& store, unsigned limit = 3) {
    return registry_access::make(long_time, long_time, limit, store, make_firewall());
}

void write_store(const std::string& path, std::size_t lines) {
    std::ofstream out(path, std::ios::trunc);
    const std::string at = "-" + std::to_string(std::time(nullptr)) + "\n";
    for (std::size_t i = 0; i < lines; ++i) out << listed(i) << at;
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Drops the registry's table, as a reboot would; ufw's own tables stay.
void flush_nft() {
    if (which != "ufw" &&
        std::system("! nft list table inet sentrel >/dev/null 2>&1 || nft delete table inet sentrel") != 0)
        std::exit(1);
}

void raw(const std::string& key, const std::vector<double>& samples) {
    const char* path = std::getenv("SENTREL_RAW");
    if (path == nullptr || *path == '\0') return;
    std::ofstream out(path, std::ios::app);
    for (double s : samples) out << key << ' ' << s << '\n';
}

// Elements in the nftables set of IPv4 bans.
long nft_elements() {
    FILE* p = ::popen("nft list set inet sentrel ban4 | grep -oE '([0-9]+\\.){3}[0-9]+' | wc -l", "r");
    long n = -1;
    if (p != nullptr && std::fscanf(p, "%ld", &n) != 1) n = -1;
    if (p != nullptr) ::pclose(p);
    return n;
}

int ban_cost(const std::string& store, std::size_t n, int reps) {
    // A fresh registry (and set) every 50 bans keeps the list within N to N+50.
    const int round = which == "ufw" ? reps : 50;
    std::vector<double> t;
    for (int done = 0; done < reps;) {
        flush_nft();
        write_store(store, n);
        auto r = registry(store);
        for (int i = 0; i < round && done < reps; ++i, ++done) {
            const auto start = clock_type::now();
            if (!r->ban(fresh(static_cast<std::size_t>(done)))) {
                std::fprintf(stderr, "ban failed\n");
                return 1;
            }
            t.push_back(ms_since(start));
        }
    }
    raw("ban " + which + " " + std::to_string(n), t);
    std::printf("ban %s %zu %.3f %.3f %d\n", which.c_str(), n, percentile(t, 0.5), percentile(t, 0.99), reps);
    return 0;
}

int flood(const std::string& store, std::size_t count) {
    constexpr std::size_t threads = 16;
    flush_nft();
    write_store(store, 0);
    auto r = registry(store);
    const long before = commands;
    const long addresses_before = addresses;
    std::atomic<std::size_t> next{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> pool;
    const auto start = clock_type::now();
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) {
                if (!r->ban(fresh(i))) ++refused;
            }
        });
    }
    for (auto& t : pool) t.join();
    const double seconds = ms_since(start) / 1000;
    const long cmds = commands - before;
    const double mean =
        cmds > 0 ? static_cast<double>(addresses - addresses_before) / static_cast<double>(cmds) : 0;
    // Checked after the clock stops: each ban returned only once its element was in force.
    const long in_set = which == "ufw" ? -1 : nft_elements();
    std::printf("flood %s %zu %.3f %ld %.2f %ld %ld\n", which.c_str(), count, seconds, cmds, mean,
                refused.load(), in_set);
    return refused == 0 && (in_set < 0 || in_set == static_cast<long>(count)) ? 0 : 1;
}

int start_cost(const std::string& store, std::size_t n) {
    write_store(store, n);
    flush_nft();  // as after a reboot: every ban goes back in
    const auto start = clock_type::now();
    auto r = registry(store);
    const double seconds = ms_since(start) / 1000;
    const long in_set = which == "ufw" ? -1 : nft_elements();
    std::printf("start %s %zu %.3f %ld\n", which.c_str(), n, seconds, in_set);
    return in_set < 0 || in_set == static_cast<long>(n) ? 0 : 1;
}

int fail_wait(const std::string& store, std::size_t bans) {
    constexpr int flooders = 8;
    constexpr int probes = 4;
    flush_nft();
    write_store(store, 0);
    auto r = registry(store, 2);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> seen(probes);
    std::vector<std::thread> probe_threads;
    for (int p = 0; p < probes; ++p) {
        probe_threads.emplace_back([&, p] {
            // Its own address: one fail, then unfail, so it never reaches the limit.
            const std::string ip = "192.0.2." + std::to_string(p + 1);
            while (!stop) {
                auto start = clock_type::now();
                r->fail(ip);
                seen[p].push_back(ms_since(start));
                start = clock_type::now();
                r->unfail(ip);
                seen[p].push_back(ms_since(start));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    std::vector<std::thread> flood_threads;
    const auto start = clock_type::now();
    for (int f = 0; f < flooders; ++f) {
        flood_threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < bans;) {
                r->fail(fresh(i));
                r->fail(fresh(i));  // the limit: bans
            }
        });
    }
    for (auto& t : flood_threads) t.join();
    const double seconds = ms_since(start) / 1000;
    stop = true;
    for (auto& t : probe_threads) t.join();
    std::vector<double> all;
    for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    long banned = 0;
    for (std::size_t i = 0; i < bans; ++i) banned += r->is_banned(fresh(i));
    raw("failwait " + which, all);
    std::printf("failwait %s %zu %.3f %.3f %.3f %.3f %zu %ld\n", which.c_str(), bans, percentile(all, 0.5),
                percentile(all, 0.99), percentile(all, 1.0), seconds, all.size(), banned);
    return banned == static_cast<long>(bans) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ban|flood|start|failwait FIREWALL ARG...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    which = argv[2];
    const std::size_t n = std::strtoul(argv[3], nullptr, 10);
    const char* dir = std::getenv("SENTREL_BENCH_DIR");
    const std::string store = std::string(dir != nullptr ? dir : "/tmp") + "/sentrel-firewall-cost.db";
    int rc = 2;
    if (mode == "ban" && argc > 4)
        rc = ban_cost(store, n, std::atoi(argv[4]));
    else if (mode == "flood")
        rc = flood(store, n);
    else if (mode == "start")
        rc = start_cost(store, n);
    else if (mode == "failwait")
        rc = fail_wait(store, n);
    std::fflush(stdout);
    std::remove(store.c_str());
    return rc;
}
