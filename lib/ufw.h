// Internal: the ufw firewall's two commands and how its answers are read.
// The registry reaches them through make_ufw() (firewall.h); tests call them
// directly through sentrel_internal.
#pragma once

#include <chrono>
#include <string>

namespace orvane {
namespace detail {

// How long one firewall command may run: ufw at many thousands of rules takes
// seconds. Past it the command is ended and the call fails.
constexpr std::chrono::seconds firewall_command_bound{120};

// Inserts "deny from IP to any" as rule 1 (prepending it when ufw refuses
// position 1). True only on ufw's success answer, or its answer that the rule
// exists already. Refuses anything but a plain address or a network as a
// registry keeps it ("198.51.100.0/24", "fd86::/64") without running a command. Waits
// for the host-wide lock first, and fails without a command when it cannot be
// had.
bool ufw_insert(const std::string& ip);

// Deletes that rule. True on ufw's success answer, and when ufw finds no such
// rule: it is gone either way. An IPv4-mapped IPv6 text names its IPv4 address
// in both commands.
bool ufw_delete(const std::string& ip);

}  // namespace detail
}  // namespace orvane
