// Internal: the ufw firewall's two commands and how its answers are read.
// The registry calls these; tests reach them through sentrel_internal.
#pragma once

#include <string>

namespace orvane {
namespace detail {

// Inserts "deny from IP to any" as rule 1 (prepending it when ufw refuses
// position 1). True only on ufw's success answer. Refuses anything but a plain
// address or an IPv6 network ("fd86::/64") without running a command. Waits for the host-wide lock first.
bool ufw_insert(const std::string& ip);

// Deletes that rule. True only on ufw's success answer.
bool ufw_delete(const std::string& ip);

}  // namespace detail
}  // namespace orvane
