#include "host_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orvane {
namespace detail {

namespace {

constexpr const char* firewall_lock_path = "/run/lock/sentrel.lock";

std::mutex firewall_lock;

}  // namespace

// Without the file (no /run/lock, no right to create it) the process-wide
// lock alone serialises.
host_lock::host_lock() {
    firewall_lock.lock();
    fd = ::open(firewall_lock_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(firewall_lock_path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (fd >= 0) {
        while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
}

host_lock::~host_lock() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
    firewall_lock.unlock();
}

}  // namespace detail
}  // namespace orvane
