// Internal: the nftables firewall. make_nft() (firewall.h) picks its path by
// the process's user; tests and benchmarks pick one themselves.
#pragma once

#include <memory>

#include "firewall.h"

namespace orvane {
namespace detail {

enum class nft_path {
    in_process,  // libnftables, as root: no shell, no sudo
    sudo,        // `sudo -n nft ...` with the shapes of contrib/sentrel-nft.sudoers
};

// False when this build has no libnftables: in_process then runs through sudo.
bool nft_in_process_available();

std::unique_ptr<firewall> make_nft(nft_path path);

}  // namespace detail
}  // namespace orvane
