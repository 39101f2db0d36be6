// Internal: the lock that keeps firewall commands one at a time on the host.
#pragma once

namespace orvane {
namespace detail {

// Held for its lifetime around one firewall command: a process-wide mutex,
// then a file lock shared by every process of the host that uses the library
// (ufw reads its rule files before it takes its own lock, so two ufw
// processes at once lose changes). The leaf of the registry's lock order.
class host_lock {
public:
    host_lock();
    ~host_lock();
    host_lock(const host_lock&) = delete;
    host_lock& operator=(const host_lock&) = delete;

private:
    int fd;
};

}  // namespace detail
}  // namespace orvane
