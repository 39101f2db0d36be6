// What one ban costs on the nftables firewall, through each path (and, with
// --chosen, through the one this process's user and capabilities get), with many
// bans already in its set; and how long ensure() takes to put 100,000 bans
// back after a flush. Meant for the real nftables of a throwaway namespace
// (bench/nft-cost runs it there): it flushes that namespace's ruleset.
//
// Usage: sentrel-nft-cost [--chosen] [REPS_IN_PROCESS [REPS_SUDO]]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // --chosen: the path make_nft() picks for this process alone, named with
    // its user (bench/nft-cost runs it so as the user nobody with
    // CAP_NET_ADMIN alone, as a systemd unit's AmbientCapabilities= gives it).
    const bool chosen = argc > 1 && std::strcmp(argv[1], "--chosen") == 0;
    if (chosen) {
        --argc;
        ++argv;
    }
    const int reps[] = {argc > 1 ? std::atoi(argv[1]) : 1000, argc > 2 ? std::atoi(argv[2]) : 200};
    struct way {
        std::string name;
        nft_path path;
        int reps;
    };
    std::vector<way> ways;
    if (chosen) {
        const bool in_process = orvane::detail::make_nft()->describe() == "nftables in-process";
        ways.push_back(
            {std::string(in_process ? "in-process" : "sudo nft") + ", uid " + std::to_string(::getuid()),
             in_process ? nft_path::in_process : nft_path::sudo, reps[in_process ? 0 : 1]});
    } else {
        ways.push_back({"in-process", nft_path::in_process, reps[0]});
        ways.push_back({"sudo nft", nft_path::sudo, reps[1]});
    }
    const std::size_t sizes[] = {0, 1000, 10000, 100000};

    std::printf("## one ban and one lift of a new address (ms), N elements already in the set\n");
    std::printf("%-22s %8s %8s %8s %8s %8s\n", "path", "N", "ban med", "ban p99", "lift med", "reps");
    for (const auto& w : ways) {
        if (std::system("nft flush ruleset") != 0) return 1;
        auto fw = orvane::detail::make_nft(w.path);
        // The filling always goes in-process: quicker, and the same elements.
        auto filling = orvane::detail::make_nft(nft_path::in_process);
        if (!fw->ensure({})) return 1;
        std::size_t listed = 0;
        for (std::size_t n : sizes) {
            if (!fill(*filling, listed, n)) return 1;
            listed = n;
            std::vector<double> ban, lift;
            for (int r = 0; r < w.reps; ++r) {
                const std::string ip = "fd99::" + std::to_string(r + 1);
                auto start = clock_type::now();
                if (!fw->ban({{ip, 600}})) return 1;
                ban.push_back(ms_since(start));
                start = clock_type::now();
                if (fw->lift({ip}) != std::vector<bool>{true}) return 1;
                lift.push_back(ms_since(start));
            }
            std::printf("%-22s %8zu %8.3f %8.3f %8.3f %8d\n", w.name.c_str(), n, percentile(ban, 0.5),
                        percentile(ban, 0.99), percentile(lift, 0.5), w.reps);
            std::fflush(stdout);
        }
    }

    std::printf("\n## ensure() over 100,000 bans after `nft flush ruleset` (s)\n");
    const auto all = fillers(0, 100000);
    for (const auto& w : ways) {
        auto fw = orvane::detail::make_nft(w.path);
        if (!fw->ensure({}) || std::system("nft flush ruleset") != 0) return 1;
        const auto start = clock_type::now();
        if (!fw->ensure(all)) return 1;
        std::printf("%-22s %8.2f\n", w.name.c_str(), ms_since(start) / 1000);
        std::fflush(stdout);
    }
    return 0;
}
