// Each benchmark runs beside a baseline that does the bare minimum of the same
// job, so the figure that counts is the ratio of the two (see main.cpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "firewall.h"
#include "sentrel/sentrel.h"
#include "store.h"
#include "support.h"

namespace {

using namespace bench_support;
using orvane::sentrel;

// --- is_banned against an unordered_set of the same addresses ---

struct lookup_data {
    std::unique_ptr<sentrel> registry;
    std::unordered_set<std::string> set;
    std::vector<std::string> hits;    // every loaded address, shuffled
    std::vector<std::string> misses;  // as many that are not loaded
};

lookup_data& lookups(std::size_t n) {
    static std::map<std::size_t, lookup_data> cache;
    lookup_data& d = cache[n];
    if (d.registry) return d;
    d.registry = std::make_unique<sentrel>(long_time, long_time, 3,
                                           write_store(n, "lookup-" + std::to_string(n) + ".db"));
    for (std::size_t i = 0; i < n; ++i) {
        d.hits.push_back(address(i));
        d.misses.push_back(absent_address(i));
    }
    d.set.insert(d.hits.begin(), d.hits.end());
    std::shuffle(d.hits.begin(), d.hits.end(), std::mt19937(42));
    std::shuffle(d.misses.begin(), d.misses.end(), std::mt19937(43));
    return d;
}

template <class Lookup>
void run_lookups(benchmark::State& state, const std::vector<std::string>& keys, bool expected,
                 Lookup lookup) {
    std::size_t i = 0;
    for (auto _ : state) {
        const bool found = lookup(keys[i]);
        if (found != expected) state.SkipWithError("wrong answer");
        if (++i == keys.size()) i = 0;
    }
}

void is_banned(benchmark::State& state, std::size_t n, bool hit) {
    auto& d = lookups(n);
    run_lookups(state, hit ? d.hits : d.misses, hit,
                [&](const std::string& ip) { return d.registry->is_banned(ip); });
}

void set_lookup(benchmark::State& state, std::size_t n, bool hit) {
    auto& d = lookups(n);
    run_lookups(state, hit ? d.hits : d.misses, hit,
                [&](const std::string& ip) { return d.set.count(ip) != 0; });
}

// --- fail from several threads, on distinct addresses, never at the limit ---

constexpr std::size_t keys_per_thread = 1024;
constexpr int max_threads = 16;

const std::vector<std::string>& thread_keys(int thread) {
    static const auto keys = [] {
        std::vector<std::vector<std::string>> k(max_threads);
        for (int t = 0; t < max_threads; ++t) {
            for (std::size_t i = 0; i < keys_per_thread; ++i)
                k[t].push_back(address((std::size_t(t) << 16) | i));
        }
        return k;
    }();
    return keys[thread];
}

void fail(benchmark::State& state) {
    // One registry for every thread count, kept to the end of the run (not
    // retired: other benchmarks destroy the retired ones); never at the limit.
    static const auto registry =
        std::make_unique<sentrel>(long_time, long_time, 0xffffffffu, scratch("fail.db"));
    const auto& keys = thread_keys(state.thread_index());
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry->fail(keys[i]));
        i = (i + 1) % keys_per_thread;
    }
    state.SetItemsProcessed(state.iterations());
}

// The least a failure count can do: one lock, one ordered-map update.
void locked_map(benchmark::State& state) {
    static std::mutex lock;
    static std::map<std::string, orvane::_fail> records;
    const auto& keys = thread_keys(state.thread_index());
    std::size_t i = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++records[keys[i]].attempts;
        }
        i = (i + 1) % keys_per_thread;
    }
    state.SetItemsProcessed(state.iterations());
}

// --- construction over a store, against reading it line by line ---

// NAME with a number of its own: a registry still alive (retired, not yet
// destroyed) keeps its store, and a store takes one registry at a time.
std::string fresh(const std::string& name) {
    static unsigned next = 0;
    return name + "." + std::to_string(++next);
}

// Times the constructor alone: destruction waits for the worker (about a
// second), so the registries are destroyed together after the loop.
void construct(benchmark::State& state, std::size_t n) {
    for (auto _ : state) {
        // A store of its own each time: one registry at a time per store.
        const std::string path = write_store(n, fresh("construct.db"));
        const auto start = std::chrono::steady_clock::now();
        auto r = std::make_unique<sentrel>(long_time, long_time, 3, path);
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        retire(std::move(r));
    }
    destroy_retired();
}

void read_lines(benchmark::State& state, std::size_t n) {
    const std::string path = write_store(n, "construct.db");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::ifstream in(path);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        const auto stop = std::chrono::steady_clock::now();
        if (lines != n) state.SkipWithError("short read");
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}

// --- ban on a fake firewall, against the bare command ---

void ban(benchmark::State& state, std::size_t n) {
    // A fresh registry over n bans every batch keeps the list near n.
    constexpr int batch = 50;
    std::unique_ptr<sentrel> r;
    int used = batch;
    std::size_t next = 0;
    for (auto _ : state) {
        if (used == batch) {
            state.PauseTiming();
            if (r) retire(std::move(r));
            r = std::make_unique<sentrel>(long_time, long_time, 3, write_store(n, fresh("ban.db")));
            used = 0;
            state.ResumeTiming();
        }
        if (!r->ban(absent_address(next++))) state.SkipWithError("ban failed");
        ++used;
    }
    if (r) retire(std::move(r));
    destroy_retired();
}

// --- ban over a firewall that costs nothing: the registry and its store alone ---

void ban_in_process(benchmark::State& state, std::size_t n) {
    constexpr int batch = 200;
    std::unique_ptr<sentrel> r;
    int used = batch;
    std::size_t next = 0;
    for (auto _ : state) {
        if (used == batch) {
            state.PauseTiming();
            if (r) retire(std::move(r));
            r = orvane::detail::registry_access::make(long_time, long_time, 3,
                                                      write_store(n, fresh("ban-in.db")),
                                                      std::make_unique<instant_firewall>(1));
            used = 0;
            state.ResumeTiming();
        }
        if (!r->ban(absent_address(next++))) state.SkipWithError("ban failed");
        ++used;
    }
    if (r) retire(std::move(r));
    destroy_retired();
}

// The least a recorded ban can do: append its line and sync it.
void append_line(benchmark::State& state) {
    const std::string path = write_store(0, "append.db");
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string line = absent_address(next++) + "-1700000000\n";
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("append");
        }
        if (fd >= 0) ::close(fd);
    }
}

// --- the heap that failure records take, at their maximum ---

void failure_records(benchmark::State& state, bool v6) {
    constexpr std::size_t n = sentrel::max_failure_records;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(v6 ? "2001:db8:" + std::to_string(i / 65536) + "::" + std::to_string(i % 65536)
                          : address(i));
    }
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto r = orvane::detail::registry_access::make(long_time, long_time, 0xffffffffu,
                                                       scratch(fresh("records.db")),
                                                       std::make_unique<instant_firewall>(1));
        const auto before = mallinfo2().uordblks;
        state.ResumeTiming();
        for (const auto& k : keys) r->fail(k);
        state.PauseTiming();
        bytes = static_cast<double>(mallinfo2().uordblks - before) / n;
        retire(std::move(r));
        state.ResumeTiming();
    }
    destroy_retired();
    state.counters["bytes_per_record"] = bytes;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void bare_command(benchmark::State& state) {
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string cmd = "sudo ufw insert 1 deny from " + absent_address(next++) + " to any";
        FILE* pipe = popen(cmd.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("popen");
            break;
        }
        std::string out;
        char buffer[200];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        pclose(pipe);
        if (out != "Rule inserted\n") state.SkipWithError("unexpected answer");
    }
}

// --- the store rewrite alone, against a plain truncate-and-write ---

std::vector<orvane::_ban> ban_list(std::size_t n) {
    std::vector<orvane::_ban> bans;
    const std::int64_t at = std::time(nullptr);
    for (std::size_t i = 0; i < n; ++i) bans.push_back(orvane::_ban{address(i), at});
    return bans;
}

void rewrite(benchmark::State& state, std::size_t n) {
    const auto bans = ban_list(n);
    const std::string path = scratch("rewrite.db");
    for (auto _ : state) {
        if (!orvane::detail::replace_store(path, path + ".tmp", orvane::detail::format_store(bans)))
            state.SkipWithError("rewrite");
    }
}

void plain_write(benchmark::State& state, std::size_t n) {
    const auto bans = ban_list(n);
    const std::string path = scratch("plain.db");
    for (auto _ : state) {
        std::ofstream out(path, std::ios::trunc);
        out << orvane::detail::format_store(bans);
        if (!out.flush()) state.SkipWithError("write");
    }
}

const bool registered = [] {
    using benchmark::RegisterBenchmark;
    for (std::size_t n : {1000, 10000, 100000}) {
        for (bool hit : {true, false}) {
            const std::string kind = hit ? "hit/" : "miss/";
            RegisterBenchmark(("is_banned/" + kind + std::to_string(n)).c_str(), is_banned, n, hit);
            RegisterBenchmark(("unordered_set/" + kind + std::to_string(n)).c_str(), set_lookup, n, hit);
        }
    }
    for (int threads : {1, 4, 16}) {
        RegisterBenchmark("fail", fail)->Threads(threads)->UseRealTime();
        RegisterBenchmark("locked_map", locked_map)->Threads(threads)->UseRealTime();
    }
    for (std::size_t n : {10000, 100000}) {
        RegisterBenchmark(("construct/" + std::to_string(n)).c_str(), construct, n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark(("read_lines/" + std::to_string(n)).c_str(), read_lines, n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (std::size_t n : {0, 1000, 10000, 100000}) {
        RegisterBenchmark(("ban/" + std::to_string(n)).c_str(), ban, n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("ban_in_process/" + std::to_string(n)).c_str(), ban_in_process, n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    RegisterBenchmark("append_line", append_line)->Unit(benchmark::kMicrosecond)->UseRealTime();
    for (bool v6 : {false, true}) {
        RegisterBenchmark(v6 ? "failure_records/v6" : "failure_records/v4", failure_records, v6)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    RegisterBenchmark("bare_command", bare_command)->Unit(benchmark::kMicrosecond)->UseRealTime();
    for (std::size_t n : {0, 10000, 100000}) {
        RegisterBenchmark(("rewrite/" + std::to_string(n)).c_str(), rewrite, n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        RegisterBenchmark(("plain_write/" + std::to_string(n)).c_str(), plain_write, n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
