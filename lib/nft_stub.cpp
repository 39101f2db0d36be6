// Temporary stand-in until the nftables firewall (nft.cpp) is merged: delete
// this file then, and list nft.cpp in CMakeLists.txt instead.
#include <stdexcept>

#include "firewall.h"

namespace orvane {
namespace detail {

std::unique_ptr<firewall> make_nft() {
    throw std::invalid_argument("sentrel: this build has no nftables firewall");
}

}  // namespace detail
}  // namespace orvane
