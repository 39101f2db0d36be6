// Arbitrary bytes against the address check, which is all that keeps a
// caller's text off the shell's command line. The oracle below parses the
// IPv4 and IPv6 text grammars by hand, without inet_pton, and every accepted
// text must also be harmless on a command line on its own terms.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "address.h"

namespace {

// Dotted quad: four decimal fields 0-255, no leading zeros, nothing else.
bool oracle_v4(const std::string& s) {
    int fields = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 4) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) return false;
        ++fields;
        if (i == s.size()) return fields == 4;
        if (s[i] != '.' || fields == 4) return false;
        ++i;
    }
}

// Groups of one to four hex digits split by ':', at most one "::" standing for
// one or more zero groups, and optionally a dotted quad as the last 32 bits.
bool oracle_v6(const std::string& s) {
    int groups = 0;
    bool gap = false;
    std::size_t i = 0;
    if (s.compare(0, 2, "::") == 0) {
        gap = true;
        i = 2;
        if (i == s.size()) return true;
    } else if (!s.empty() && s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && s[i] == '.') {
            if (!oracle_v4(s.substr(start))) return false;
            groups += 2;
            i = s.size();
            break;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || digits > 4) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false;  // a single trailing ':'
        }
    }
    return gap ? groups <= 7 : groups == 8;
}

bool harmless(const std::string& s) {
    if (s.empty() || s.size() > 45) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool accepted = orvane::detail::is_address(text);
    if (accepted && !harmless(text)) std::abort();
    if (accepted != (oracle_v4(text) || oracle_v6(text))) std::abort();

    // An IPv6 network reaches the command line too: an address of hex digits
    // and colons, a slash, a prefix of 1 to 127 without a leading zero.
    if (orvane::detail::is_v6_network(text)) {
        const auto slash = text.find('/');
        const std::string address = text.substr(0, slash);
        const std::string prefix = text.substr(slash + 1);
        if (!oracle_v6(address) || address.find('.') != std::string::npos) std::abort();
        if (prefix.empty() || prefix.size() > 3 || prefix[0] == '0') std::abort();
        for (char c : prefix) {
            if (!std::isdigit(static_cast<unsigned char>(c))) std::abort();
        }
        if (std::atoi(prefix.c_str()) > 127) std::abort();
    }
    // Any network reaches it as a ban: its address part as harmless as an
    // address, a prefix of 1 to one below the family's length, and the
    // entry a ban keeps is such a network or an address.
    if (orvane::detail::is_network(text)) {
        const auto slash = text.find('/');
        const std::string address = text.substr(0, slash);
        if (!(oracle_v4(address) || oracle_v6(address)) || !harmless(address)) std::abort();
        const int prefix = std::atoi(text.c_str() + slash + 1);
        if (prefix < 1 || prefix >= (address.find(':') == std::string::npos ? 32 : 128)) std::abort();
        if (orvane::detail::network_entry(text) != text) std::abort();
    }
    const std::string kept = orvane::detail::network_entry(text);
    if (!kept.empty() && !orvane::detail::is_network(kept) && !orvane::detail::is_address(kept)) std::abort();
    // What a registry derives from an accepted address is harmless as well.
    if (accepted) {
        const std::string entry = orvane::detail::entry_for(text, 64);
        if (entry != text && !orvane::detail::is_v6_network(entry)) std::abort();
    }
    return 0;
}
