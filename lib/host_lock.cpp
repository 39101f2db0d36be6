#include "host_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "run.h"

namespace orvane::detail {

namespace {

std::mutex process_lock;

// The kept descriptor, guarded by process_lock. A forked child must open its
// own: a shared open file shares the flock, and parent and child would not
// exclude each other.
int lock_fd = -1;
pid_t opened_by = -1;

const std::string dir_path = host_lock::directory;
const std::string file_path = host_lock::path;
const std::string by_hand = "as root: mkdir -m 0755 " + dir_path +
                            " && install -m 0660 -o root -g sentrel /dev/null " + file_path +
                            ", and add this user to the group sentrel";

struct refusal {
    std::string reason, fix;
};

void close_kept() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
}

// The group the lock is shared through, sentrel, when the host has one.
bool sentrel_group(gid_t& gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r("sentrel", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        gid = found->gr_gid;
        return true;
    }
    return false;
}

// The group sentrel as found when the lock file was last opened, guarded by
// process_lock: the kept descriptor is checked again before each command,
// and that must not need a descriptor of its own (the group database).
bool sentrel_known = false;
gid_t sentrel_gid = 0;

bool check_directory(refusal& why) {
    struct stat st;
    if (::lstat(dir_path.c_str(), &st) != 0 && errno == ENOENT && ::geteuid() == 0) {
        // /run is root's: nobody can have put anything in the way meanwhile.
        if (::mkdir(dir_path.c_str(), 0755) == 0) ::chmod(dir_path.c_str(), 0755);  // whatever the umask
    }
    if (::lstat(dir_path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            why = {dir_path + " does not exist", by_hand};
        } else {
            why = {dir_path + ": " + std::strerror(errno), "check " + dir_path};
        }
    } else if (!S_ISDIR(st.st_mode)) {
        why = {dir_path + " is not a directory", "remove " + dir_path + "; a root process makes it again"};
    } else if (st.st_uid != 0) {
        why = {dir_path + " is not owned by root", "chown root:root " + dir_path};
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = {dir_path + " is writable by group or other users", "chmod 0755 " + dir_path};
    } else {
        return true;
    }
    return false;
}

bool check_file(const struct stat& st, refusal& why) {
    const std::string remove = "remove it (rm " + file_path + "); a root process makes a new one";
    if (!S_ISREG(st.st_mode)) {
        why = {"it is not a regular file", remove};
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why = {"it is owned by user " + std::to_string(st.st_uid) + ", neither root nor this user", remove};
    } else if ((st.st_mode & S_IROTH) != 0) {
        why = {"readable by other users", "chmod 0660 " + file_path};
    } else if ((st.st_mode & S_IWOTH) != 0) {
        why = {"writable by other users", "chmod 0660 " + file_path};
    } else if ((st.st_mode & 070) != 0 && !(sentrel_known && st.st_gid == sentrel_gid)) {
        // The group may hold every ban back: only the one made for that.
        why = {"open to its group " + std::to_string(st.st_gid) + ", which is not sentrel",
               "chgrp sentrel " + file_path + ", or chmod 0600 " + file_path};
    } else {
        return true;
    }
    return false;
}

int open_file(refusal& why) {
    sentrel_known = sentrel_group(sentrel_gid);
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(file_path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && ::geteuid() == 0) {
        // Only in the directory just checked to be root's alone.
        fd = ::open(file_path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            const gid_t group = sentrel_known ? sentrel_gid : 0;
            if (::fchown(fd, 0, group) != 0 || ::fchmod(fd, group != 0 ? 0660 : 0600) != 0) {
                why = {std::string("cannot set its owner and mode: ") + std::strerror(errno), by_hand};
                ::close(fd);
                return -1;
            }
        } else if (errno == EEXIST) {
            fd = ::open(file_path.c_str(), flags);  // made by another process meanwhile
        }
    }
    if (fd >= 0) return fd;
    // What is there decides the answer, not the open's errno: a planted link
    // is a link whether the open said ELOOP or, in some directories, EACCES.
    const int error = errno;
    struct stat there;
    if (::lstat(file_path.c_str(), &there) == 0 && !S_ISLNK(there.st_mode) && !check_file(there, why))
        return -1;
    if (error == ELOOP || (::lstat(file_path.c_str(), &there) == 0 && S_ISLNK(there.st_mode))) {
        why = {"it is a symbolic link", "remove it (rm " + file_path + "); a root process makes a new one"};
    } else if (error == ENOENT) {
        why = {"it does not exist", by_hand};
    } else if (error == EACCES) {
        why = {"permission denied",
               "add this user to the file's group (sentrel; the file 0660 root:sentrel), then start again"};
    } else {
        why = {std::strerror(error), "see the README, Setting up a real host"};
    }
    return -1;
}

// Makes lock_fd a descriptor of the file at the path that passes the checks;
// needs no new descriptor while the kept one still is. Under process_lock.
bool usable(refusal& why) {
    if (!check_directory(why)) {
        close_kept();
        return false;
    }
    struct stat at_path;
    struct stat kept;
    if (lock_fd >= 0 &&
        (opened_by != ::getpid() || ::lstat(file_path.c_str(), &at_path) != 0 ||
         ::fstat(lock_fd, &kept) != 0 || at_path.st_dev != kept.st_dev || at_path.st_ino != kept.st_ino)) {
        // Replaced, removed, or inherited: whatever the path names now is checked afresh.
        close_kept();
    }
    if (lock_fd < 0) {
        lock_fd = open_file(why);
        if (lock_fd < 0) return false;
        opened_by = ::getpid();
    }
    // Checked each time: its owner may have changed its mode.
    if (::fstat(lock_fd, &kept) != 0) {
        why = {std::strerror(errno), "see the README, Setting up a real host"};
    } else if (check_file(kept, why)) {
        return true;
    }
    close_kept();
    return false;
}

// The lock file's modification time, which each holder sets as it lets go:
// it changes while the holders make progress. Raw system calls, as the
// clock: a preloaded clock library would fake the times read and set.
std::int64_t progress_mark() {
    struct statx st {};
    if (::syscall(SYS_statx, lock_fd, "", AT_EMPTY_PATH, STATX_MTIME, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
}

void mark_progress() {
    // Needs write permission on the file (or to own it); without it the
    // waiters only see less progress than there is.
    [[maybe_unused]] const long touched = ::syscall(SYS_utimensat, lock_fd, nullptr, nullptr, 0);
}

// Polls rather than blocks, so that the wait has a bound in real time. The
// bound counts from the last command that finished: holders that keep
// finishing theirs are waited for, however many there are, and only one
// that makes no progress for that long is given up on. `wait_cap` ends the
// wait all the same: whoever can write the file could fake progress forever.
bool acquire(refusal& why) {
    const std::int64_t bound = std::chrono::milliseconds(host_lock::wait_bound).count();
    const std::int64_t cap = real_ms() + std::chrono::milliseconds(host_lock::wait_cap).count();
    std::int64_t mark = progress_mark();
    std::int64_t deadline = real_ms() + bound;
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = {std::string("flock: ") + std::strerror(errno), "see the README, Setting up a real host"};
            return false;
        }
        const std::int64_t now_mark = progress_mark();
        if (now_mark != mark) {
            mark = now_mark;
            deadline = std::min(real_ms() + bound, cap);
        }
        if (real_ms() >= deadline) {
            const auto held = real_ms() >= cap ? host_lock::wait_cap : host_lock::wait_bound;
            why = {"another process has held it for " + std::to_string(held.count()) + " s",
                   "find it with fuser -v " + file_path + " (only root and the group sentrel can open it)"};
            return false;
        }
        real_pause(20);
    }
}

}  // namespace

void host_lock::prepare() {
    std::lock_guard<std::mutex> guard(process_lock);
    refusal ignored;
    usable(ignored);
}

host_lock::host_lock() : process(process_lock) {
    refusal why;
    if (usable(why) && acquire(why)) {
        holds = true;
        return;
    }
    std::cerr << "sentrel: cannot use the firewall lock " + file_path + ": " + why.reason +
                     "; fix: " + why.fix + "\n";
    process.unlock();
}

host_lock::~host_lock() {
    if (!holds) return;
    mark_progress();
    ::flock(lock_fd, LOCK_UN);
}

}  // namespace orvane::detail
