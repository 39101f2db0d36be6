// Shared pieces of the benchmarks: addresses, store files in a scratch
// directory, and registries whose destruction is kept out of the timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "firewall.h"
#include "sentrel/sentrel.h"

namespace bench_support {

// Minutes: nothing made during a run expires.
constexpr unsigned long_time = 70000000;

// The i-th address of a store (10.0.0.0/8), and the i-th of a range that no
// store holds (172.16.0.0/12).
std::string address(std::size_t i);
std::string absent_address(std::size_t i);

// A store of `lines` distinct addresses banned now, written afresh under
// `name` in the scratch directory; returns its path.
std::string write_store(std::size_t lines, const std::string& name);
std::string scratch(const std::string& name);

// A registry's destructor waits about a second for its worker. Retired
// registries are destroyed together, in parallel, by destroy_retired().
void retire(std::unique_ptr<orvane::sentrel> r);
void destroy_retired();

// Removes the scratch directory.
void clean_up();

// Header-only from here on: the benchmarks built without support.cpp use it too.

// Milliseconds since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The value at fraction `p` (0.5 the median) of `v`; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A firewall that confirms everything at once, `limit` entries a command:
// the registry and its store are all that is timed.
class instant_firewall final : public orvane::detail::firewall {
public:
    explicit instant_firewall(std::size_t limit = 1000) : limit(limit) {}
    std::size_t batch_limit() const override { return limit; }
    bool ensure(const std::vector<orvane::detail::ban_request>&) override { return true; }
    bool ban(const std::vector<orvane::detail::ban_request>&) override { return true; }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        return std::vector<bool>(batch.size(), true);
    }

private:
    std::size_t limit;
};

}  // namespace bench_support
