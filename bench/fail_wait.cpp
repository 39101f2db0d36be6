// How long other threads' calls wait while a `fail` that reaches the limit
// runs its firewall command. Meant for a real ufw in a throwaway namespace
// (bench/ufw-cost runs it there); it leaves the rules it inserts in place.
//
// Usage: sentrel-fail-wait STORE ADDRESS...   (one ban per address)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/sentrel.h"
#include "support.h"
#include "ufw.h"

namespace {

using bench_support::ms_since;

using clock_type = std::chrono::steady_clock;

// Calls `call` in a loop until told to stop; keeps the longest single call.
struct prober {
    std::atomic<bool> stop{false};
    double longest = 0;
    long calls = 0;
    std::thread thread;

    template <class Call>
    explicit prober(Call call) {
        thread = std::thread([this, call] {
            for (long i = 0; !stop; ++i) {
                const auto start = clock_type::now();
                call(i);
                longest = std::max(longest, ms_since(start));
                ++calls;
            }
        });
    }
    void finish() {
        stop = true;
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STORE ADDRESS...\n", argv[0]);
        return 2;
    }
    constexpr unsigned long_time = 70000000;
    constexpr int waiters = 4;
    orvane::sentrel registry(long_time, long_time, 2, argv[1]);

    std::printf("%-14s %16s %12s %16s %16s\n", "banned", "bare insert (ms)", "ban (ms)", "fail wait (ms)",
                "is_banned (ms)");
    for (int a = 2; a < argc; ++a) {
        const std::string target = argv[a];
        // The same insert with nothing else running, for comparison.
        const auto bare_start = clock_type::now();
        const bool bare_ok = orvane::detail::ufw_insert("192.0.2.200");
        const double bare_ms = ms_since(bare_start);
        if (!bare_ok || !orvane::detail::ufw_delete("192.0.2.200"))
            std::fprintf(stderr, "bare insert failed\n");
        registry.fail(target);  // opens the record; the next failure bans

        std::vector<std::unique_ptr<prober>> probes;
        for (int t = 0; t < waiters; ++t) {
            // Every call the first failure of a new key: counted, never a ban.
            probes.push_back(std::make_unique<prober>([&registry, a, t](long i) {
                registry.fail("w" + std::to_string(a) + "." + std::to_string(t) + "." + std::to_string(i));
            }));
        }
        auto lookup = std::make_unique<prober>([&registry](long) { registry.is_banned("192.0.2.1"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        const auto start = clock_type::now();
        registry.fail(target);
        const double ban_ms = ms_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        double wait = 0;
        for (auto& p : probes) {
            p->finish();
            wait = std::max(wait, p->longest);
        }
        lookup->finish();
        std::printf("%-14s %16.1f %12.1f %16.1f %16.3f%s\n", target.c_str(), bare_ms, ban_ms, wait,
                    lookup->longest, registry.is_banned(target) ? "" : "  (ban failed)");
        std::fflush(stdout);
    }
    return 0;
}
