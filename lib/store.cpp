#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <streambuf>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "path_check.h"
#include "run.h"

namespace orvane::detail {

namespace {

bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool writable(const struct stat& st, const std::string& path) {
    // Root may write anything; a file without a single write bit still says no.
    if (::geteuid() == 0) return (st.st_mode & 0222) != 0;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool sync_directory(const std::string& path) {
    const std::string dir = directory_of(path);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

// Reads a descriptor through a buffer; a read error throws out of the stream.
class fd_reader : public std::streambuf {
public:
    fd_reader(int fd, const std::string& path) : fd(fd), path(path) {}

protected:
    int_type underflow() override {
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) < 0) {
            if (errno != EINTR) fail(errno, "cannot read the store " + path);
        }
        if (n == 0) return traits_type::eof();
        setg(buffer.data(), buffer.data(), buffer.data() + n);
        return traits_type::to_int_type(buffer[0]);
    }

private:
    int fd;
    const std::string& path;
    std::vector<char> buffer = std::vector<char>(65536);  // off the caller's stack
};

[[noreturn]] void lifts_refused(const std::string& path, const char* why) {
    fail(EPERM, "the store's lifts file " + path + why);
}

// What is wrong with an open lifts file, or nothing.
const char* lifts_fault(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return " is no regular file";
    if (!trusted_owner(st.st_uid)) return " is owned by neither root nor this user";
    if (st.st_nlink != 1) return " has more than one link";
    return nullptr;
}

// The first line of a lifts file that belongs to the store file at `path`,
// which `st` describes: its device and inode, and its birth time where the
// file system keeps one, since a store removed by hand and made again may
// get the inode of the old one.
std::string lifts_header(const std::string& path, const struct stat& st) {
    struct statx sx {};
    std::string born = "0.0";
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
        born = std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + "." +
               std::to_string(static_cast<unsigned>(sx.stx_btime.tv_nsec));
    }
    return "sentrel-lifts " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + born + "\n";
}

// Entry -> each lift of it: the time of the ban lifted, and the store's
// length then.
using lift_records = std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Reads the lifts file at `path` for the store `store`: each entry lifted,
// with the ban time and the store length of each lift. False when there is none
// or it names another store. Throws when something else than a trusted
// regular file is there.
bool read_lifts(const std::string& path, const std::string& store_path, const struct stat& store,
                lift_records& lifted, std::size_t& records) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP) lifts_refused(path, " is a symlink");
        fail(errno, "cannot read the store's lifts file " + path);
    }
    struct stat st;
    if (const char* wrong = lifts_fault(fd, st)) {
        ::close(fd);
        lifts_refused(path, wrong);
    }
    const std::string header = lifts_header(store_path, store);
    std::string line;
    bool first = true;
    bool current = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            fail(error, "cannot read the store's lifts file " + path);
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                // A line longer than any record is no record: skipped whole.
                if (line.size() <= max_store_line) line.push_back(buffer[i]);
                continue;
            }
            if (first) {
                first = false;
                current = line + '\n' == header;
                if (!current) {
                    ::close(fd);
                    return false;  // stale: another store's
                }
            } else {
                // "ENTRY TIME SIZE"; anything else (a torn line) lifts nothing.
                const auto second = line.rfind(' ');
                const auto first =
                    second == 0 || second == std::string::npos ? second : line.rfind(' ', second - 1);
                std::int64_t at = 0;
                std::int64_t size = 0;
                const char* const end = line.data() + line.size();
                const char* const middle = line.data() + second;
                if (first != 0 && first != std::string::npos &&
                    std::from_chars(line.data() + first + 1, middle, at).ptr == middle &&
                    std::from_chars(middle + 1, end, size).ptr == end) {
                    lifted[line.substr(0, first)].emplace_back(at, size);
                    ++records;
                }
            }
            line.clear();
        }
    }
    ::close(fd);
    // An unterminated last line is an append cut short: its lift was never
    // answered.
    return current;
}

}  // namespace

std::string beside(const std::string& path, const char* suffix) {
    const std::string dir = directory_of(path);
    const std::string name = path.substr(dir.size());
    const std::string plain = name + suffix;
    if (plain.size() <= NAME_MAX) return dir + plain;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return dir + "sentrel-" + hex + suffix;
}

std::string format_store(const std::vector<_ban>& bans) {
    // Sized first and filled in place: one allocation however long the list.
    constexpr std::size_t max_time_digits = 20;  // "-9223372036854775808"
    std::size_t size = 0;
    for (const auto& b : bans) size += b.address.size() + 2 + max_time_digits;
    std::string content(size, '\0');
    char* out = content.data();
    char* const end = out + size;
    for (const auto& b : bans) {
        out += b.address.copy(out, b.address.size());
        *out++ = '-';
        out = std::to_chars(out, end, b.banned_at).ptr;
        *out++ = '\n';
    }
    content.resize(static_cast<std::size_t>(out - content.data()));
    return content;
}

bool replace_store(const std::string& path, const std::string& tmp, const std::string& content) {
    struct stat old;
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && (!S_ISREG(old.st_mode) || !writable(old, path))) return false;

    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    // A new store is created as open(O_CREAT) would create it; an existing
    // one's mode is set once the owner is.
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0) return false;
    bool ok = !exists || (::fchown(fd, old.st_uid, old.st_gid) == 0 && ::fchmod(fd, old.st_mode & 0777) == 0);
    ok = ok && write_all(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Without this a power cut may bring back the store from before the rename.
    return sync_directory(path);
}

store_file::store_file(const std::string& path)
    : given(path),
      target(trusted_path(path, "the store")),
      tmp(beside(target, ".tmp")),
      lock(beside(target, ".lock")),
      lifts(beside(target, ".lifted")) {
    // A directory is never replaced, so it needs no lock (nor one beside it).
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (take_lock_within(lock_wait) == locking::in_use) {
        fail(EBUSY, "the store " + given + " is in use by another registry");
    }
}

store_file::locking store_file::take_lock_within(std::chrono::milliseconds bound) {
    // A holder that has just died may leave a child between fork and exec
    // with a copy of the descriptor, and the lock with it, until that child
    // gets a processor again: a restart at once must not be refused for it.
    // On the raw clock, so a sped-up test clock does not shorten the wait.
    const std::int64_t deadline = real_ms() + bound.count();
    for (;;) {
        const locking got = take_lock();
        if (got != locking::in_use || real_ms() >= deadline) return got;
        real_pause(20);
    }
}

store_file::~store_file() {
    if (lock_fd >= 0) ::close(lock_fd);  // closing releases the flock
}

store_file::locking store_file::take_lock() {
    // Non-blocking: a FIFO planted there must not hang the open. Made here
    // with O_EXCL, or else an existing file, checked below before any use.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(lock.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) fd = ::open(lock.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        // A link, a directory or another user's file there is planted, not
        // missing, whatever the open said (a link in a sticky directory
        // answers EACCES): say so.
        struct stat there;
        if (error == ELOOP || error == EISDIR ||
            (::lstat(lock.c_str(), &there) == 0 && (!S_ISREG(there.st_mode) || !trusted_owner(there.st_uid))))
            fail(error == EACCES ? EPERM : error,
                 "the store's lock file " + lock + " is no regular file of root's or this user's");
        return locking::unavailable;
    }
    struct stat st;
    const char* wrong = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        wrong = " is no regular file";
    } else if (!trusted_owner(st.st_uid)) {
        wrong = " is owned by neither root nor this user";
    } else if (st.st_nlink != 1) {
        // Another name for some other file: its owner and mode are not ours to change.
        wrong = " has more than one link";
    } else if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) {
        // Whoever can open it can hold it and keep every registry out.
        if (::fchmod(fd, 0600) != 0) wrong = " cannot be made 0600";
    } else if ((st.st_mode & 077) != 0) {
        wrong = " may be opened by other users";
    }
    if (wrong != nullptr) {
        ::close(fd);
        fail(EPERM, "the store's lock file " + lock + wrong);
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? locking::in_use : locking::unavailable;
    }
    lock_fd = fd;
    // Only the holder may remove it: it may be another writer's, half written.
    ::unlink(tmp.c_str());
    return locking::held;
}

bool store_file::holds_lock() {
    if (lock_fd >= 0) {
        // Held only while the name still leads to the file locked: once it is
        // removed, a new registry may lock a new file there.
        struct stat named;
        struct stat held;
        if (::stat(lock.c_str(), &named) == 0 && ::fstat(lock_fd, &held) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return true;
        }
        ::close(lock_fd);
        lock_fd = -1;
    }
    try {
        return take_lock() == locking::held;
    } catch (const std::system_error&) {
        return false;  // a lock file that turned hostile refuses the rewrite
    }
}

std::vector<_ban> store_file::load(std::int64_t* lifted_bytes) {
    lifts_held = 0;
    lifts_current = false;
    return read_lifted_store(target, lifts, given, lifted_bytes, &lifts_held, &lifts_current);
}

std::vector<_ban> read_lifted_store(const std::string& store, const std::string& lifts,
                                    const std::string& name, std::int64_t* lifted_bytes, std::size_t* records,
                                    bool* current) {
    std::vector<_ban> bans;
    if (lifted_bytes != nullptr) *lifted_bytes = 0;
    struct stat st;
    if (::stat(store.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return bans;
        fail(errno, "cannot read the store " + name);
    }
    if (!S_ISREG(st.st_mode)) return bans;
    lift_records lifted;
    std::size_t count = 0;
    if (read_lifts(lifts, store, st, lifted, count)) {
        if (records != nullptr) *records = count;
        if (current != nullptr) *current = true;
    } else {
        lifted.clear();
    }
    const int fd = ::open(store.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot read the store " + name);
    try {
        fd_reader reader(fd, name);
        std::istream in(&reader);
        in.exceptions(std::ios::badbit);  // passes the reader's error on
        // Room for the lines of a typical store, so the list is not copied as
        // it grows (an IPv4 line is at least 19 bytes with a current time);
        // capped, as the size is only a guess.
        bans.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 19 + 1, 1 << 16));
        std::int64_t line_at = 0;
        read_store(in, [&](std::string&& address, std::int64_t at, std::int64_t end) {
            const std::int64_t begin = line_at;
            line_at = end;
            if (!lifted.empty()) {
                // Lifted: this ban (its entry and time) in a line written before the lift.
                const auto it = lifted.find(address);
                if (it != lifted.end() &&
                    std::any_of(it->second.begin(), it->second.end(),
                                [&](const auto& l) { return l.first == at && end <= l.second; })) {
                    if (lifted_bytes != nullptr) *lifted_bytes += end - begin;
                    return;
                }
            }
            bans.push_back(_ban{std::move(address), at});
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bans;
}

bool store_file::replace(const std::string& content) {
    struct stat st;
    // Checked first: a directory must not get a lock file beside it.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    if (!holds_lock() || !replace_store(target, tmp, content)) return false;
    // The new store lists no lifted entry. Emptied unsynced: a crash that
    // brings the records back brings them with the old store's name.
    lifts_held = 0;
    lifts_current = false;
    const int fd = ::open(lifts.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat lst;
        if (lifts_fault(fd, lst) == nullptr) {
            const bool emptied = ::ftruncate(fd, 0) == 0;
            static_cast<void>(emptied);  // stale all the same
        }
        ::close(fd);
    }
    return true;
}

bool store_file::record_lifts(const std::vector<_ban>& entries) {
    struct stat st;
    if (entries.empty()) return true;
    if (!holds_lock() || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The times corrected in place, unsynced, are made durable first: a
    // record names the time the line holds.
    const int store_fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (store_fd < 0) return false;
    const bool synced = ::fdatasync(store_fd) == 0;
    if (::close(store_fd) != 0 || !synced) return false;
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;  // read: its last byte
    int fd = ::open(lifts.c_str(), flags | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(lifts.c_str(), flags);
    if (fd < 0) return false;
    struct stat lst;
    bool ok = lifts_fault(fd, lst) == nullptr;
    // Begun anew unless it holds this store's header (a file removed since
    // the last record is made again, header first).
    const bool anew = !lifts_current || created || lst.st_size == 0;
    const off_t from = anew ? 0 : lst.st_size;
    std::string text;
    if (anew) {
        text = lifts_header(target, st);
    } else {
        // After a torn line, if a crash left one: a record of its own.
        char last = '\n';
        ok = ok && ::pread(fd, &last, 1, from - 1) == 1;
        if (last != '\n') text = "\n";
    }
    const std::string size = " " + std::to_string(static_cast<long long>(st.st_size)) + "\n";
    for (const auto& e : entries) text += e.address + " " + std::to_string(e.banned_at) + size;
    ok = ok && ::ftruncate(fd, from) == 0 && ::lseek(fd, from, SEEK_SET) == from;
    if (ok && !write_all(fd, text)) {
        const bool cut = ::ftruncate(fd, from) == 0;
        static_cast<void>(cut);
        ok = false;
    }
    ok = ok && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // A new name must survive a power cut too.
    ok = ok && (!created || sync_directory(lifts));
    if (!ok) return false;
    lifts_current = true;
    lifts_held += entries.size();
    return true;
}

bool store_file::append(const std::string& content, std::int64_t& at) {
    // The same rights as a rewrite: root too leaves a read-only store alone.
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !writable(st, target)) return false;
    return holds_lock() && append_store(target, content, &at);
}

bool store_file::overwrite(std::int64_t offset, const std::string& text) {
    return holds_lock() && overwrite_store(target, offset, text);
}

bool append_store(const std::string& path, const std::string& content, std::int64_t* at) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (at != nullptr) *at = static_cast<std::int64_t>(st.st_size);
    if (ok && !write_all(fd, content)) {
        // Cut back off: a torn last line would be read as an address of its
        // own. Nothing more to do if that fails too.
        const bool cut = ::ftruncate(fd, st.st_size) == 0;
        static_cast<void>(cut);
        ok = false;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

bool overwrite_store(const std::string& path, std::int64_t offset, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) ==
                    static_cast<ssize_t>(text.size());
    return (::close(fd) == 0) && ok;
}

}  // namespace orvane::detail
