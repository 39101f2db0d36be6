// What one ban costs on the nftables firewall, through each path, with many
// bans already in its set; and how long ensure() takes to put 100,000 bans
// back after a flush. Meant for the real nftables of a throwaway namespace
// (bench/nft-cost runs it there): it flushes that namespace's ruleset.
//
// Usage: sentrel-nft-cost [REPS_IN_PROCESS [REPS_SUDO]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nft.h"

namespace {

using orvane::detail::ban_request;
using orvane::detail::nft_path;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The i-th address of the filling, in 10.64.0.0/10.
std::string filler(std::size_t i) {
    return "10." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

std::vector<ban_request> fillers(std::size_t from, std::size_t to) {
    std::vector<ban_request> b;
    for (std::size_t i = from; i < to; ++i) b.push_back({filler(i), 3600});
    return b;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool fill(orvane::detail::firewall& fw, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i += fw.batch_limit()) {
        if (!fw.ban(fillers(i, std::min(to, i + fw.batch_limit())))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps[] = {argc > 1 ? std::atoi(argv[1]) : 1000, argc > 2 ? std::atoi(argv[2]) : 200};
    const nft_path paths[] = {nft_path::in_process, nft_path::sudo};
    const char* names[] = {"in-process", "sudo nft"};
    const std::size_t sizes[] = {0, 1000, 10000, 100000};

    std::printf("## one ban and one lift of a new address (ms), N elements already in the set\n");
    std::printf("%-11s %8s %8s %8s %8s %8s\n", "path", "N", "ban med", "ban p99", "lift med", "reps");
    for (int p = 0; p < 2; ++p) {
        if (std::system("nft flush ruleset") != 0) return 1;
        auto fw = orvane::detail::make_nft(paths[p]);
        // The filling always goes in-process: quicker, and the same elements.
        auto filling = orvane::detail::make_nft(nft_path::in_process);
        if (!fw->ensure({})) return 1;
        std::size_t listed = 0;
        for (std::size_t n : sizes) {
            if (!fill(*filling, listed, n)) return 1;
            listed = n;
            std::vector<double> ban, lift;
            for (int r = 0; r < reps[p]; ++r) {
                const std::string ip = "fd99::" + std::to_string(r + 1);
                auto start = clock_type::now();
                if (!fw->ban({{ip, 600}})) return 1;
                ban.push_back(ms_since(start));
                start = clock_type::now();
                if (fw->lift({ip}) != std::vector<bool>{true}) return 1;
                lift.push_back(ms_since(start));
            }
            std::printf("%-11s %8zu %8.3f %8.3f %8.3f %8d\n", names[p], n, percentile(ban, 0.5),
                        percentile(ban, 0.99), percentile(lift, 0.5), reps[p]);
            std::fflush(stdout);
        }
    }

    std::printf("\n## ensure() over 100,000 bans after `nft flush ruleset` (s)\n");
    const auto all = fillers(0, 100000);
    for (int p = 0; p < 2; ++p) {
        auto fw = orvane::detail::make_nft(paths[p]);
        if (!fw->ensure({}) || std::system("nft flush ruleset") != 0) return 1;
        const auto start = clock_type::now();
        if (!fw->ensure(all)) return 1;
        std::printf("%-11s %8.2f\n", names[p], ms_since(start) / 1000);
        std::fflush(stdout);
    }
    return 0;
}
