// The cost of repeat offenders' history on bans: 3,000 bans over a firewall
// that answers at once (so that the store and the history are all there is
// to time), from 1 and from 16 threads, with the history off and on.
// Usage: sentrel-history-cost [DIR]   (default /tmp: the disk a store would use)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "sentrel/sentrel.h"

namespace {

using orvane::sentrel;

class instant final : public orvane::detail::firewall {
public:
    std::size_t batch_limit() const override { return 1000; }
    bool ensure(const std::vector<orvane::detail::ban_request>&) override { return true; }
    bool ban(const std::vector<orvane::detail::ban_request>&) override { return true; }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        return std::vector<bool>(batch.size(), true);
    }
};

constexpr int bans = 3000;

double run(const std::string& dir, bool history, int threads) {
    const std::string store = dir + "/history-cost.db";
    for (const char* suffix : {"", ".lock", ".history", ".tmp", ".history.tmp"}) {
        ::unlink((store + suffix).c_str());
    }
    sentrel::options opts;
    if (history) {
        opts.repeat_factor = 2;
        opts.max_ban_minutes = 7 * 1440;
    }
    auto r = orvane::detail::registry_access::make(60, 60, 3, store, opts, std::make_unique<instant>());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    int refused = 0;
    std::vector<int> failed(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = t; i < bans; i += threads) {
                const std::string ip = "10." + std::to_string(i / 65536) + "." +
                                       std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
                failed[static_cast<std::size_t>(t)] += r->ban(ip) ? 0 : 1;
            }
        });
    }
    for (auto& c : callers) c.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int f : failed) refused += f;
    if (refused != 0) std::fprintf(stderr, "%d bans refused\n", refused);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::printf("%-28s %10s\n", "3,000 bans", "seconds");
    for (int threads : {1, 16}) {
        for (bool history : {false, true}) {
            const double s = run(dir, history, threads);
            std::printf("%2d thread%s, history %-3s    %10.2f\n", threads, threads == 1 ? " " : "s",
                        history ? "on" : "off", s);
        }
    }
    return 0;
}
