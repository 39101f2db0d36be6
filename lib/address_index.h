// Internal: the IPv4 address entries of the registry, kept as their 32-bit
// values in one open-addressing table. is_banned of an IPv4 address probes
// a few adjacent words instead of hashing its text and following the
// nodes of a string map: at a million bans the map's cache misses are most
// of a lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {
namespace detail {

class address_index {
public:
    // Room for `n` addresses without growing.
    void reserve(std::size_t n);
    // Adds or removes one address; an address is there once at most. add()
    // may throw std::bad_alloc while growing, and then changes nothing.
    void add(std::uint32_t address);
    void remove(std::uint32_t address);
    bool holds(std::uint32_t address) const;
    std::size_t size() const { return count + (zero ? 1 : 0); }

    // The value of a dotted-quad text, in host order. Exactly the texts for
    // which it answers true are entries of this index: each is the one
    // canonical spelling of its value, so the value stands for the text.
    static bool parse(const std::string& text, std::uint32_t& address);

private:
    std::size_t home(std::uint32_t address) const;
    std::size_t next(std::size_t i) const { return i + 1 == slots.size() ? 0 : i + 1; }
    void rebuild(std::size_t size);

    // 0 marks a free slot; the address 0.0.0.0 is kept beside the table.
    std::vector<std::uint32_t> slots;
    std::size_t count = 0;  // nonzero addresses in slots
    bool zero = false;
};

}  // namespace detail
}  // namespace orvane
