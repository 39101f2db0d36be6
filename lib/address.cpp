/*
 * Turns address and network texts into a family flag, sixteen bytes and a prefix length, and
 * answers questions of containment and spelling on that form. Texts come in through parse_network,
 * which folds mapped IPv6 networks into IPv4 and clears the host bits, so that contains can
 * compare whole byte arrays. The text checks build on the parsed result, is_network by writing it
 * back with to_text and comparing. No call changes shared state.
 */
#include "address.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orvane::detail {

namespace {

// Takes one to three digits without a leading zero, so value stays at 999 or less and cannot
// overflow. out is written only on success, and max comes by value, so a caller may pass one
// variable as both.
bool parse_prefix(const std::string& text, unsigned max, unsigned& out) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

// Bytes wholly past the prefix become 0 and the byte it ends in is masked. With IPv4 and /20, byte
// 2 starts at bit 16 and keeps 20 - 16 = 4 bits: 0xff << 4, cut to 0xf0. Byte 3 is zeroed.
void clear_host_bits(network& net) {
    const unsigned size = net.v6 ? 16 : 4;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned first_bit = i * 8;
        if (first_bit >= net.prefix) {
            net.bytes[i] = 0;
        } else if (first_bit + 8 > net.prefix) {
            net.bytes[i] &= static_cast<unsigned char>(0xff << (8 - (net.prefix - first_bit)));
        }
    }
}

bool is_mapped(const unsigned char* b) {
    static const unsigned char head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, head, sizeof head) == 0;
}

}  // namespace

std::optional<network> parse_network(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    network net;
    unsigned char buf[16];
    if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
        std::copy(buf, buf + 4, net.bytes.begin());
        net.prefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
        net.v6 = true;
        std::copy(buf, buf + 16, net.bytes.begin());
        net.prefix = 128;
    } else {
        return std::nullopt;
    }
    if (slash != std::string::npos && !parse_prefix(text.substr(slash + 1), net.prefix, net.prefix)) {
        return std::nullopt;
    }
    // A mapped network wholly inside ::ffff:0:0/96 is that IPv4 network.
    if (net.v6 && net.prefix >= 96 && is_mapped(net.bytes.data())) {
        std::copy(net.bytes.begin() + 12, net.bytes.end(), net.bytes.begin());
        std::fill(net.bytes.begin() + 4, net.bytes.end(), 0);
        net.v6 = false;
        net.prefix -= 96;
    }
    clear_host_bits(net);
    return net;
}

bool contains(const network& outer, const network& inner) {
    if (outer.v6 != inner.v6 || outer.prefix > inner.prefix) return false;
    network cut = inner;
    cut.prefix = outer.prefix;
    clear_host_bits(cut);
    return cut.bytes == outer.bytes;
}

std::string to_text(const network& net) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(net.v6 ? AF_INET6 : AF_INET, net.bytes.data(), text, sizeof text) == nullptr) return "";
    const unsigned whole = net.v6 ? 128 : 32;
    return net.prefix == whole ? std::string(text) : std::string(text) + "/" + std::to_string(net.prefix);
}

bool overlaps(const network& a, const network& b) {
    return contains(a, b) || contains(b, a);
}

std::string entry_for(const std::string& ip, unsigned prefix) {
    if (prefix >= 128 || ip.find('/') != std::string::npos) return ip;
    auto net = parse_network(ip);
    // A mapped address is already IPv4 here, so it goes back in the caller's spelling.
    if (!net || !net->v6) return ip;
    net->prefix = prefix;
    clear_host_bits(*net);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, net->bytes.data(), text, sizeof text) == nullptr) return ip;
    return std::string(text) + "/" + std::to_string(prefix);
}

bool is_special(const network& net) {
    struct range {
        bool v6;
        std::array<unsigned char, 16> bytes;
        unsigned prefix;
    };
    // Mapped forms are parsed into IPv4; a shorter IPv6 network that holds
    // all of ::ffff:0:0/96 holds the mapped loopback too.
    static const range ranges[] = {
        {false, {127}, 8},
        {false, {}, 32},
        {false, {224}, 4},
        {false, {255, 255, 255, 255}, 32},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
        {true, {}, 128},
        {true, {0xff}, 8},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},
    };
    return std::any_of(std::begin(ranges), std::end(ranges), [&](const range& r) {
        network special;
        special.v6 = r.v6;
        special.bytes = r.bytes;
        special.prefix = r.prefix;
        return overlaps(special, net);
    });
}

bool is_special(const std::string& text) {
    const auto net = parse_network(text);
    return net && is_special(*net);
}

bool is_v6_network(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    for (std::size_t i = 0; i < slash; ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':') return false;
    }
    unsigned prefix = 0;
    const auto net = parse_network(text);
    return net && net->v6 && parse_prefix(text.substr(slash + 1), 128, prefix) && prefix >= 1 &&
           prefix <= 127;
}

bool is_network(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    for (std::size_t i = 0; i < slash; ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') return false;
    }
    const auto net = parse_network(text);
    return net && net->prefix >= 1 && net->prefix < (net->v6 ? 128u : 32u) && to_text(*net) == text;
}

std::string network_entry(const std::string& text) {
    if (text.find('/') == std::string::npos) return "";
    const auto net = parse_network(text);
    if (!net || net->prefix == 0) return "";
    return to_text(*net);
}

}  // namespace orvane::detail
