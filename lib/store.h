// Internal: the store file's text, apart from the file itself, so that the
// loader can be exercised (and fuzzed) without a registry and its worker.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

// Calls `add(address, banned_at)` for each line of `in`, in order. The time is
// read as std::stoll reads it, so a line whose time is not a number throws
// std::invalid_argument and one out of 64-bit range std::out_of_range; the
// lines before it have been added by then.
template <typename Add>
void read_store(std::istream& in, Add&& add) {
    std::string line;
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        const std::string address = dash == std::string::npos ? line : line.substr(0, dash);
        const std::string at = dash == std::string::npos ? line : line.substr(dash + 1);
        add(address, static_cast<std::int64_t>(std::stoll(at)));
    }
}

// The store's content for `bans`: "ADDRESS-TIME\n" per entry, oldest first.
inline std::string store_text(const std::vector<_ban>& bans) {
    std::string content;
    for (const auto& b : bans) {
        content += b.address;
        content += '-';
        content += std::to_string(b.banned_at);
        content += '\n';
    }
    return content;
}

}  // namespace detail
}  // namespace orvane
