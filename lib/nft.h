// Internal: the nftables firewall. make_nft() (firewall.h) picks its path by
// the process's capabilities; tests and benchmarks pick one themselves.
#pragma once

#include <memory>

#include "firewall.h"

namespace orvane {
namespace detail {

enum class nft_path {
    in_process,  // libnftables, with CAP_NET_ADMIN: no shell, no sudo
    sudo,        // `sudo -n nft ...` with the shapes of contrib/sentrel-nft.sudoers
};

// False when this build has no libnftables: in_process then runs through sudo.
bool nft_in_process_available();

// True when CAP_NET_ADMIN is in this thread's effective capability set: root's,
// or a service's ambient one (systemd's AmbientCapabilities=) after its exec.
bool has_net_admin();

std::unique_ptr<firewall> make_nft(nft_path path);

}  // namespace detail
}  // namespace orvane
