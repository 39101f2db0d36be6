// Shared pieces of the benchmarks: addresses, store files in a scratch
// directory, and registries whose destruction is kept out of the timing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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

}  // namespace bench_support
