// Internal: elements straight into a set of table inet sentrel over
// netlink, without nft's parser. A million addresses put back at a start
// cost a few hundred messages of binary keys, not a million texts parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {
namespace detail {

// One element of a set of single addresses: its key in network order (4
// bytes for IPv4, 16 for IPv6) and its timeout (none when negative).
struct set_element {
    unsigned char key[16];
    std::int64_t timeout_ms;
};

// Adds `elements` to `set` ("ban4": 4-byte keys, "ban6": 16-byte keys) of
// table inet sentrel, in one transaction: all of them, or none. An element
// there already keeps its timeout. Needs CAP_NET_ADMIN; false with `error`
// set when the kernel refused or did not answer.
bool add_set_elements(const char* set, std::size_t key_length, const std::vector<set_element>& elements,
                      std::string& error);

}  // namespace detail
}  // namespace orvane
