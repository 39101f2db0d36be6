// A registry at a million bans over the real nftables of a throwaway
// namespace (bench/million runs it there, in-process as root): start over a
// million-line store into an empty table, restart with the million in the
// kernel's set, the destructor, one ban and one lift at a million, bans ten
// a second through a worker pass, a list of 100,000, memory; and, over a
// firewall that does nothing (no namespace needed), is_banned with networks
// beside the addresses against a hash-set lookup.
//
// Usage: sentrel-million nft STORE   (inside the sandbox: drops table inet sentrel)
//        sentrel-million start STORE (the same: the start's steps timed apart)
//        sentrel-million lookup
// Prints one line per figure: "NAME VALUE UNIT TARGET".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "firewall.h"
#include "nft.h"
#include "store.h"
#include "support.h"

namespace {

using bench_support::ms_since;
using bench_support::percentile;

using namespace orvane::detail;
using clock_type = std::chrono::steady_clock;
constexpr unsigned long_time = 70000000;  // minutes: nothing expires during a run
constexpr std::size_t million = 1000000;

void figure(const char* name, double value, const char* unit, const char* target) {
    std::printf("%-44s %12.3f %-9s %s\n", name, value, unit, target);
    std::fflush(stdout);
}

// The i-th listed address (10.0.0.0/9 and up), and the i-th new one.
std::string listed(std::size_t i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}
std::string fresh(std::size_t i) {
    return "100." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

void write_store(const std::string& path, std::size_t lines) {
    std::ofstream out(path, std::ios::trunc);
    const std::string at = "-" + std::to_string(std::time(nullptr)) + "\n";
    for (std::size_t i = 0; i < lines; ++i) out << listed(i) << at;
    if (!out.flush()) std::exit(1);
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    }
    return -1;
}

long elements(const char* set) {
    const std::string cmd =
        std::string("nft list set inet sentrel ") + set + " | grep -oE '([0-9]+\\.){3}[0-9]+' | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    long n = -1;
    if (p != nullptr && std::fscanf(p, "%ld", &n) != 1) n = -1;
    if (p != nullptr) ::pclose(p);
    return n;
}

std::unique_ptr<orvane::sentrel> open(const std::string& store) {
    return registry_access::make(long_time, long_time, 3, store, make_nft(nft_path::in_process));
}

std::vector<double> bans(orvane::sentrel& r, std::size_t first, std::size_t count) {
    std::vector<double> t;
    for (std::size_t i = first; i < first + count; ++i) {
        const auto start = clock_type::now();
        if (!r.ban(fresh(i))) std::exit(1);
        t.push_back(ms_since(start));
    }
    return t;
}

int nft_run(const std::string& store) {
    if (std::system("nft delete table inet sentrel 2>/dev/null; true") != 0) return 1;
    const std::string empty = store + ".empty";
    write_store(empty, 0);
    double at_none = 0;
    double at_none_p99 = 0;
    {
        auto r = open(empty);
        const auto t = bans(*r, 0, 200);
        at_none = percentile(t, 0.5);
        at_none_p99 = percentile(t, 0.99);
    }
    std::remove(empty.c_str());
    if (std::system("nft delete table inet sentrel") != 0) return 1;

    write_store(store, million);
    const long rss_before = status_kb("VmRSS:");
    auto start = clock_type::now();
    auto r = open(store);
    figure("start over 1,000,000 lines, empty table", ms_since(start) / 1000, "s", "<= 3 s");
    const long rss_after = status_kb("VmRSS:");
    figure("registry memory per ban (RSS growth)",
           static_cast<double>(rss_after - rss_before) * 1024 / million, "bytes", "<= 160");
    figure("elements in set after start", static_cast<double>(elements("ban4")), "", "1,000,000");
    start = clock_type::now();
    r.reset();
    figure("destructor at a million", ms_since(start) / 1000, "s", "<= 2 s");

    start = clock_type::now();
    r = open(store);
    figure("restart, the million in the kernel's set", ms_since(start) / 1000, "s", "<= 3 s");

    const auto at_million_samples = bans(*r, 1000, 200);
    const double at_million = percentile(at_million_samples, 0.5);
    figure("one ban at none (median of 200)", at_none, "ms", "-");
    figure("one ban at none (p99)", at_none_p99, "ms", "-");
    figure("one ban at a million (median of 200)", at_million, "ms", "-");
    figure("one ban at a million (p99)", percentile(at_million_samples, 0.99), "ms", "-");
    figure("ratio a million / none", at_million / at_none, "x", "<= 1.5");

    start = clock_type::now();
    if (!r->lift(fresh(1000))) return 1;
    figure("one lift at a million", ms_since(start), "ms", "<= 100 ms");

    // Ten a second for 75 s: the worker's minute pass falls among them.
    std::vector<double> paced;
    const auto begin = clock_type::now();
    for (std::size_t i = 0; i < 750; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(100 * i));
        const auto s = clock_type::now();
        if (!r->ban(fresh(2000 + i))) return 1;
        paced.push_back(ms_since(s));
    }
    figure("paced bans 10/s for 75 s: slowest", percentile(paced, 1.0), "ms", "<= 100 ms");
    figure("paced bans 10/s for 75 s: p99", percentile(paced, 0.99), "ms", "-");

    std::vector<std::string> list;
    for (std::size_t i = 0; i < 100000; ++i) list.push_back(fresh(10000 + i));
    start = clock_type::now();
    const std::vector<bool> answers = r->ban(list);
    figure("ban of a list of 100,000 new addresses", ms_since(start) / 1000, "s", "<= 2 s");
    figure("  answers true", static_cast<double>(std::count(answers.begin(), answers.end(), true)), "",
           "100,000");
    figure("elements in set after the list", static_cast<double>(elements("ban4")), "",
           "1,000,000 + 100,949");
    figure("peak memory per ban (VmHWM)",
           static_cast<double>(status_kb("VmHWM:")) * 1024 / static_cast<double>(million + 100950), "bytes",
           "<= 400");
    start = clock_type::now();
    r.reset();
    figure("destructor at 1.1 million", ms_since(start) / 1000, "s", "<= 2 s");
    return 0;
}

// Where a start into an empty table goes: the store read alone, the
// firewall's ensure() of the same million alone, then the whole start.
int start_run(const std::string& store) {
    write_store(store, million);
    std::vector<orvane::_ban> loaded;
    auto start = clock_type::now();
    {
        store_file file(store);
        loaded = file.load();
    }
    figure("start, step: store read and parsed", ms_since(start) / 1000, "s", "-");
    std::vector<ban_request> in_force;
    in_force.reserve(loaded.size());
    for (const auto& b : loaded) in_force.push_back(ban_request{b.address, 3600});
    loaded.clear();
    loaded.shrink_to_fit();
    for (int i = 0; i < 2; ++i) {
        if (std::system("nft delete table inet sentrel 2>/dev/null; true") != 0) return 1;
        auto fw = make_nft(nft_path::in_process);
        start = clock_type::now();
        if (!fw->ensure(in_force)) return 1;
        figure("start, step: ensure() of the million, empty table", ms_since(start) / 1000, "s", "-");
    }
    in_force.clear();
    in_force.shrink_to_fit();
    for (int i = 0; i < 2; ++i) {
        if (std::system("nft delete table inet sentrel 2>/dev/null; true") != 0) return 1;
        start = clock_type::now();
        auto r = open(store);
        figure("start over 1,000,000 lines, empty table", ms_since(start) / 1000, "s", "<= 3 s");
    }
    return 0;
}

// A firewall that does nothing: only the registry's own lookup is timed.
class idle final : public firewall {
public:
    std::size_t batch_limit() const override { return 1000; }
    bool intact() override { return true; }
    bool ensure(const std::vector<ban_request>& /*in_force*/) override { return true; }
    bool ban(const std::vector<ban_request>& /*batch*/) override { return true; }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        return std::vector<bool>(batch.size(), true);
    }
};

void lookup_case(std::size_t addresses, std::size_t networks, const char* name) {
    const std::string store = "/tmp/sentrel-million-lookup.db";
    {
        std::ofstream out(store, std::ios::trunc);
        const std::string at = "-" + std::to_string(std::time(nullptr)) + "\n";
        for (std::size_t i = 0; i < addresses; ++i) out << listed(i) << at;
        // Networks of ten lengths, /8 to /30 by twos and some IPv6, none holding the probes.
        static const unsigned lengths[] = {12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
        for (std::size_t i = 0; i < networks; ++i) {
            const unsigned len = lengths[i % 10];
            const std::uint32_t base = (172u << 24) + static_cast<std::uint32_t>(i) * (1u << (32 - 30)) * 4;
            const std::uint32_t masked = base & (len == 0 ? 0 : ~0u << (32 - len));
            out << ((masked >> 24) & 255) << '.' << ((masked >> 16) & 255) << '.' << ((masked >> 8) & 255)
                << '.' << (masked & 255) << '/' << len << at;
        }
    }
    auto r = registry_access::make(long_time, long_time, 3, store, std::make_unique<idle>());
    std::unordered_set<std::string> set;
    for (std::size_t i = 0; i < addresses; ++i) set.insert(listed(i));
    std::vector<std::string> probes;
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const std::size_t k = rng() % (2 * addresses);
        probes.push_back(k < addresses ? listed(k) : fresh(k));  // half hits, half misses
    }
    // Five rounds, each side in turn, and the median of each: on a shared
    // machine one pass of either can meet a burst of load, and the side
    // timed first would pay alone for bringing the probes into the cache.
    std::size_t found = 0;
    std::vector<double> ours_ns;
    std::vector<double> theirs_ns;
    for (int round = 0; round < 5; ++round) {
        auto start = clock_type::now();
        for (const auto& p : probes) found += r->is_banned(p);
        ours_ns.push_back(ms_since(start) * 1e6 / static_cast<double>(probes.size()));
        start = clock_type::now();
        for (const auto& p : probes) found += set.count(p);
        theirs_ns.push_back(ms_since(start) * 1e6 / static_cast<double>(probes.size()));
    }
    found /= 5;
    const double ours = percentile(ours_ns, 0.5);
    const double theirs = percentile(theirs_ns, 0.5);
    std::printf("%s: is_banned %.0f ns, hash set %.0f ns (%zu found)\n", name, ours, theirs, found);
    figure(name, ours / theirs, "x", "<= 3");
    r.reset();
    std::remove(store.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "nft" && argc > 2) return nft_run(argv[2]);
    if (mode == "start" && argc > 2) return start_run(argv[2]);
    if (mode == "lookup") {
        lookup_case(100000, 1000, "is_banned, 1,000 networks beside 100,000");
        lookup_case(million, 10000, "is_banned, 10,000 networks beside 1,000,000");
        lookup_case(million, 0, "is_banned, no network beside 1,000,000");
        return 0;
    }
    std::fprintf(stderr, "usage: %s nft STORE | start STORE | lookup\n", argv[0]);
    return 2;
}
