// Internal: the banned networks, indexed so that finding whether an address
// lies in one costs one hash lookup per prefix length in use (at most 33 for
// IPv4, 129 for IPv6), however many networks are banned; for an IPv4 address
// in no /16 that a network touches, a single bit test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "address.h"

namespace orvane {
namespace detail {

class network_index {
public:
    // Counts one more entry for `net` (a network, prefix below the family's length).
    void add(const network& net);
    // Counts one entry less; the network leaves the index with its last one.
    void remove(const network& net);
    bool empty() const { return counts.empty(); }
    // True when a network of the index holds `address` (a whole-length network).
    bool holds(const network& address) const;
    // Parses an address text as parse_network does (a mapped IPv6 address is
    // its IPv4 one), without building strings: is_banned's hot path.
    static bool address_of(const std::string& ip, network& out);

private:
    struct key {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        unsigned prefix = 0;
        bool v6 = false;
        bool operator==(const key& o) const {
            return high == o.high && low == o.low && prefix == o.prefix && v6 == o.v6;
        }
    };
    struct key_hash {
        std::size_t operator()(const key& k) const noexcept {
            std::uint64_t h = k.high * 0x9e3779b97f4a7c15ull ^ k.low;
            h ^= (h >> 29) ^ (static_cast<std::uint64_t>(k.prefix) << 1 | (k.v6 ? 1u : 0u));
            return static_cast<std::size_t>(h * 0xbf58476d1ce4e5b9ull ^ (h >> 31));
        }
    };
    static key key_of(const network& net);
    static key cut(key k, unsigned prefix);
    void relist(bool v6);
    // Counts the IPv4 network `k` in (or out of) every /16 block it touches.
    void mark_blocks(const key& k, bool in);

    std::unordered_map<key, unsigned, key_hash> counts;  // network -> entries listed
    std::array<unsigned, 33> v4_counts{};                // prefix length -> networks
    std::array<unsigned, 129> v6_counts{};
    std::vector<unsigned> v4_lengths;  // the lengths in use, longest first
    std::vector<unsigned> v6_lengths;
    // A prefilter for IPv4: one bit per /16 block, set while a network
    // touches the block, so that an address outside every network costs one
    // probe of 8 KiB instead of one hash lookup per length. The counts behind
    // the bits (256 KiB) are made with the first IPv4 network.
    std::array<std::uint64_t, 1024> v4_blocks{};
    std::vector<std::uint32_t> v4_block_counts;
};

}  // namespace detail
}  // namespace orvane
