// Internal: the counters behind `sentrel metrics`, and their text in the
// Prometheus exposition format 0.0.4. Lock-free: counted on the threads that
// raise the registry's events, read by the control socket's.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

class metrics {
public:
    // What the registry knows only when asked.
    struct gauges {
        std::size_t active_bans = 0;
        std::size_t failure_records = 0;
        bool fleet_connected = false;
    };

    // Upper bounds of the command-duration buckets, in seconds.
    static constexpr std::array<double, 14> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    // One event of the registry's: a ban, lift, refusal or failed command.
    void count(const sentrel::event& e);
    // One firewall command and how long it ran.
    void observe(std::chrono::microseconds took);
    // One connection to the control socket refused.
    void control_refused();

    std::string exposition(const gauges& now) const;

private:
    using counter = std::atomic<std::uint64_t>;
    std::array<counter, 3> bans{};   // request, failures, fleet
    std::array<counter, 3> lifts{};  // expiry, on_demand, fleet
    counter refused{0};
    counter command_failures{0};
    counter control_refusals{0};
    std::array<counter, bounds.size()> buckets{};  // not cumulative: each command in its first bucket
    counter commands{0};
    counter command_us{0};
};

}  // namespace detail
}  // namespace orvane
