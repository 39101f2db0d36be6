#include "address_index.h"

namespace orvane::detail {

namespace {

// A table at most three quarters full: linear probing then ends within a
// cache line or two.
std::size_t slots_for(std::size_t n) {
    return n + n / 3 + 16;
}

}  // namespace

bool address_index::parse(const std::string& text, std::uint32_t& address) {
    // What inet_pton(AF_INET) takes, and nothing else: four decimal parts of
    // 0 to 255 between dots, without leading zeros. By hand, since this is
    // is_banned's first step and the library call costs more than the probe.
    const std::size_t n = text.size();
    if (n < 7 || n > 15) return false;
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (i >= n || text[i++] != '.')) return false;
        const std::size_t first = i;
        unsigned octet = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9' && i - first < 3)
            octet = octet * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - first;
        if (digits == 0 || octet > 255 || (digits > 1 && text[first] == '0')) return false;
        value = value << 8 | octet;
    }
    if (i != n) return false;
    address = value;
    return true;
}

std::size_t address_index::home(std::uint32_t address) const {
    // A multiplicative hash, then its high half scaled to the table's size.
    const auto h = static_cast<std::uint32_t>((address * 0x9e3779b97f4a7c15ull) >> 32);
    return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * slots.size()) >> 32);
}

void address_index::reserve(std::size_t n) {
    if (slots_for(n) > slots.size()) rebuild(slots_for(n));
}

void address_index::rebuild(std::size_t size) {
    std::vector<std::uint32_t> old(size, 0);
    old.swap(slots);
    for (const std::uint32_t a : old) {
        if (a == 0) continue;
        std::size_t i = home(a);
        while (slots[i] != 0) i = next(i);
        slots[i] = a;
    }
}

void address_index::add(std::uint32_t address) {
    if (address == 0) {
        zero = true;
        return;
    }
    if (4 * (count + 1) > 3 * slots.size()) rebuild(slots_for(2 * (count + 1)));
    std::size_t i = home(address);
    while (slots[i] != 0) {
        if (slots[i] == address) return;
        i = next(i);
    }
    slots[i] = address;
    ++count;
}

void address_index::remove(std::uint32_t address) {
    if (address == 0) {
        zero = false;
        return;
    }
    if (slots.empty()) return;
    std::size_t i = home(address);
    while (slots[i] != address) {
        if (slots[i] == 0) return;
        i = next(i);
    }
    // Shifts back the addresses after it whose probe passed through slot i,
    // so that no search stops early at the hole.
    for (std::size_t j = next(i); slots[j] != 0; j = next(j)) {
        const std::size_t k = home(slots[j]);
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        slots[i] = slots[j];
        i = j;
    }
    slots[i] = 0;
    --count;
}

bool address_index::holds(std::uint32_t address) const {
    if (address == 0) return zero;
    if (slots.empty()) return false;
    for (std::size_t i = home(address);; i = next(i)) {
        if (slots[i] == address) return true;
        if (slots[i] == 0) return false;
    }
}

}  // namespace orvane::detail
