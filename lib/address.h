// Internal: the one check that stands between a caller's text and the shell,
// and the parsed form of addresses and networks that the white list and the
// IPv6 prefix compare. Not installed; the registry, the firewall commands, the
// operator command and the fuzzers include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <optional>
#include <string>

namespace orvane {
namespace detail {

// True only when the whole string is an IPv4 or IPv6 address text:
// inet_pton would stop at an embedded NUL and accept what precedes it.
inline bool is_address(const std::string& ip) {
    if (ip.find('\0') != std::string::npos) return false;
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// An address or a network: the leading `prefix` bits of `bytes` (4 of them
// used for IPv4, all 16 for IPv6). An IPv4-mapped IPv6 address is kept as the
// IPv4 address it stands for, as the kernel does with its packets.
struct network {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
};

// "ADDRESS" (a network of one address) or "ADDRESS/N" with a decimal N no
// longer than the family's address; nothing else. Bits past N are cleared.
std::optional<network> parse_network(const std::string& text);

// True when every address of `inner` lies in `outer`.
bool contains(const network& outer, const network& inner);

// The network in inet_ntop's spelling: "ADDRESS" for a single address,
// "ADDRESS/N" otherwise. Equal texts, equal networks.
std::string to_text(const network& net);

// True when the two have an address in common: one contains the other.
bool overlaps(const network& a, const network& b);

// What a registry keeps for `ip` when IPv6 addresses stand for their /prefix:
// "NETWORK/prefix" in inet_ntop's spelling for an IPv6 address (not a mapped
// IPv4 one) when prefix is below 128, and `ip` unchanged otherwise.
std::string entry_for(const std::string& ip, unsigned prefix);

// True for an IPv6 network as entry_for writes it ("fd86::/64"): hex digits
// and colons, a slash, a prefix of 1 to 127. Such a text is as safe on a
// command line as an address.
bool is_v6_network(const std::string& text);

// True when `net` holds (or lies in) an address that no ban may name: this
// host's loopback (127.0.0.0/8, ::1), the unspecified addresses (0.0.0.0,
// ::), multicast (224.0.0.0/4, ff00::/8) or the limited broadcast address
// (255.255.255.255), IPv4-mapped forms included. A network that merely
// contains one ("0.0.0.0/0", "::/64") is special too.
bool is_special(const network& net);

// The same for an address or network text; false for any other text (the
// address check refuses it on its own).
bool is_special(const std::string& text);

// True for a network as a registry keeps it: "ADDRESS/N" exactly as to_text
// writes it (host bits clear, the address in inet_ntop's spelling), IPv4 or
// IPv6, N from 1 to one below the family's length. Never "/0": a ban of every
// address would cut the host off. Such a text is as safe on a command line as
// an address.
bool is_network(const std::string& text);

// The entry that a ban of `text` keeps: "ADDRESS/N" becomes the network with
// its host bits cleared ("198.51.100.7/24" -> "198.51.100.0/24"; a mapped
// IPv6 network inside ::ffff:0:0/96 its IPv4 network), and a network of the
// whole length ("/32", "/128") the address alone. Empty when `text` is no
// network text, or names "/0".
std::string network_entry(const std::string& text);

// What a firewall rule may name: an address, or a network as is_network says.
inline bool is_rule_source(const std::string& text) {
    return is_address(text) || is_network(text);
}

}  // namespace detail
}  // namespace orvane
