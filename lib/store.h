// The store file's format and its rewrite, apart from the registry so that the
// benchmarks can time the rewrite alone. Internal: not installed.
#pragma once

#include <string>
#include <vector>

#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

// One "ADDRESS-TIME\n" line per ban, in list order.
std::string format_store(const std::vector<_ban>& bans);

// Replaces the file at `path` with `content`: written beside it, synced, then
// renamed over it, so a crash or a full disk leaves the previous file whole.
// Keeps the old file's permissions (0644 for a new one). False, with the old
// file untouched, when any step fails.
bool replace_store(const std::string& path, const std::string& content);

}  // namespace detail
}  // namespace orvane
