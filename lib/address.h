// Internal: the one check that stands between a caller's text and the shell.
// Not installed; the firewall commands and the fuzzers include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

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

}  // namespace detail
}  // namespace orvane
