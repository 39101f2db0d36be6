#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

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

}  // namespace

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

bool replace_store(const std::string& path, const std::string& content) {
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    std::string tmp = target + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat old;
    mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool append_store(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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

}  // namespace orvane::detail
