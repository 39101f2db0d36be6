/*
 * Counts the entries of each banned network and answers whether an address lies in one. add() and
 * remove() update the /16 bitmap and the lists of lengths only when a network's first entry
 * arrives or its last one goes. holds() tests the bitmap for IPv4, then looks up the address cut
 * to each listed length. Nothing here locks, so a change must not overlap another call on the same
 * index.
 */
#include "network_index.h"

#include <algorithm>
#include <cstring>

namespace orvane::detail {

network_index::key network_index::key_of(const network& net) {
    key k;
    k.v6 = net.v6;
    k.prefix = net.prefix;
    const unsigned size = net.v6 ? 16 : 4;
    for (unsigned i = 0; i < 8 && i < size; ++i) k.high = k.high << 8 | net.bytes[i];
    for (unsigned i = 8; i < size; ++i) k.low = k.low << 8 | net.bytes[i];
    if (!net.v6) k.high <<= 32;  // an IPv4 address's 32 bits, left-aligned
    return cut(k, net.prefix);
}

network_index::key network_index::cut(key k, unsigned prefix) {
    const auto mask = [](unsigned bits) {
        // Shifting a 64-bit value by 64 is undefined, so zero bits is a case of its own.
        return bits == 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
    };
    k.prefix = prefix;
    k.high &= mask(prefix);
    k.low &= mask(prefix > 64 ? prefix - 64 : 0);
    return k;
}

void network_index::mark_blocks(const key& k, bool in) {
    if (v4_block_counts.empty()) v4_block_counts.assign(65536, 0);
    // The address's top 16 bits; a network shorter than /16 touches 2^(16-N) blocks.
    const auto first = static_cast<std::size_t>(k.high >> 48);
    const std::size_t n = k.prefix >= 16 ? 1 : std::size_t{1} << (16 - k.prefix);
    for (std::size_t b = first; b < first + n; ++b) {
        const std::uint64_t bit = std::uint64_t{1} << (b & 63);
        // Networks can share a block, so its bit changes only with the first and the last of them.
        if (in && v4_block_counts[b]++ == 0) v4_blocks[b >> 6] |= bit;
        if (!in && --v4_block_counts[b] == 0) v4_blocks[b >> 6] &= ~bit;
    }
}

void network_index::add(const network& net) {
    const key k = key_of(net);
    if (++counts[k] != 1) return;
    if (!net.v6) mark_blocks(k, true);
    unsigned* const per_length = net.v6 ? v6_counts.data() : v4_counts.data();
    if (per_length[net.prefix]++ == 0) relist(net.v6);
}

void network_index::remove(const network& net) {
    const key k = key_of(net);
    const auto it = counts.find(k);
    // Removing a network that is not listed changes nothing.
    if (it == counts.end() || --it->second != 0) return;
    counts.erase(it);
    if (!net.v6) mark_blocks(k, false);
    unsigned* const per_length = net.v6 ? v6_counts.data() : v4_counts.data();
    if (--per_length[net.prefix] == 0) relist(net.v6);
}

void network_index::relist(bool v6) {
    auto& lengths = v6 ? v6_lengths : v4_lengths;
    const unsigned* const per_length = v6 ? v6_counts.data() : v4_counts.data();
    lengths.clear();
    // Testing before the decrement lets the unsigned counter reach length 0 and stop there.
    for (unsigned n = v6 ? 129u : 33u; n-- > 0;) {
        if (per_length[n] != 0) lengths.push_back(n);
    }
}

bool network_index::holds(const network& address) const {
    const key whole = key_of(address);
    if (!address.v6) {
        const auto block = static_cast<std::size_t>(whole.high >> 48);
        // A clear bit proves a miss; a set bit only means that some network touches the block, so
        // the lookups still decide.
        if ((v4_blocks[block >> 6] >> (block & 63) & 1) == 0) return false;
    }
    const auto& lengths = address.v6 ? v6_lengths : v4_lengths;
    return std::any_of(lengths.begin(), lengths.end(),
                       [&](unsigned length) { return counts.count(cut(whole, length)) != 0; });
}

bool network_index::address_of(const std::string& ip, network& out) {
    // inet_pton stops at a NUL, so text going on past one would pass as the address before it.
    if (ip.find('\0') != std::string::npos) return false;
    if (inet_pton(AF_INET, ip.c_str(), out.bytes.data()) == 1) {
        out.v6 = false;
        out.prefix = 32;
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), out.bytes.data()) != 1) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.bytes.data(), mapped, sizeof mapped) == 0) {
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
        out.v6 = false;
        out.prefix = 32;
        return true;
    }
    out.v6 = true;
    out.prefix = 128;
    return true;
}

}  // namespace orvane::detail
