// Internal: the lock that keeps firewall commands one at a time on the host.
#pragma once

#include <chrono>
#include <mutex>

namespace orvane {
namespace detail {

// Held for its lifetime around one firewall command: a process-wide mutex,
// then a file lock shared by every process of the host that uses the library
// (ufw reads its rule files before it takes its own lock, so two ufw
// processes at once lose changes). The leaf of the registry's lock order.
//
// The file sits in a directory only root can write, and is used only when it
// is a regular file of root's (or of this user's) that other users can neither
// read nor write, with group bits only for the group sentrel: anyone who can
// open it can hold every ban on the host back. A planted file is refused the
// same way whatever the open answered (ELOOP or EACCES for a link).
// A root process creates what is missing; others never do. Each holder sets
// the file's modification time as it lets go, so that a waiter sees commands
// finish. When the lock is refused, or other processes hold it for
// `wait_bound` with no command finished meanwhile (or for `wait_cap` in all),
// nothing is held, held() is false and one line on standard error says why
// and what to do.
class host_lock {
public:
    static constexpr const char* directory = "/run/sentrel";
    static constexpr const char* path = "/run/sentrel/firewall.lock";
    static constexpr std::chrono::seconds wait_bound{30};
    // However much progress the holders show, no wait is longer.
    static constexpr std::chrono::seconds wait_cap{600};

    // Opens the file ahead of any command, and keeps it: a process that later
    // runs short of descriptors still has its lock. Silent; a refusal is told
    // when a command needs the lock.
    static void prepare();

    host_lock();
    ~host_lock();
    host_lock(const host_lock&) = delete;
    host_lock& operator=(const host_lock&) = delete;

    bool held() const { return holds; }

private:
    std::unique_lock<std::mutex> process;
    bool holds = false;
};

}  // namespace detail
}  // namespace orvane
