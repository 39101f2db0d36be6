// Internal, not installed: the store file's text and its rewrite, apart from
// the registry, so that the loader can be fuzzed and the rewrite timed alone.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

// Calls `add(address, banned_at)` for each line of `in`, in order; the address
// is handed over as an rvalue. The time is read as std::stoll reads it, so a
// line whose time is not a number throws std::invalid_argument and one out of
// 64-bit range std::out_of_range; the lines before it have been added by then.
template <typename Add>
void read_store(std::istream& in, Add&& add) {
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        const std::int64_t at = std::stoll(dash == std::string::npos ? line : line.substr(dash + 1));
        if (dash != std::string::npos) line.resize(dash);
        add(std::move(line), at);
    }
}

// One "ADDRESS-TIME\n" line per ban, in list order.
std::string format_store(const std::vector<_ban>& bans);

// Replaces the file at `path` with `content`: written beside it, synced, then
// renamed over it, so a crash or a full disk leaves the previous file whole.
// Keeps the old file's permissions (0644 for a new one); a symlink keeps
// pointing at the file, which is the one replaced. False, with the old file
// untouched, when any step fails.
bool replace_store(const std::string& path, const std::string& content);

// Appends `content` to the existing file at `path` (never a symlink) and
// syncs it, so a ban costs its own lines whatever the store's length. A write
// that fails halfway is cut back off. False when any step fails.
bool append_store(const std::string& path, const std::string& content);

}  // namespace detail
}  // namespace orvane
