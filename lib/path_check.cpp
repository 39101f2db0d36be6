/*
 * Walks a path from the root one name at a time and throws when someone other than root or the
 * effective user could redirect it, judging by owners and write bits. trusted_path keeps a stack
 * of names still to go and splices symlink targets into it, so the directories a link leads
 * through get the same checks. The caller gets its own string back unless a symlink or ".." was
 * followed, and the resolved path otherwise.
 */
#include "path_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

namespace orvane::detail {

namespace {

[[noreturn]] void refuse(int error, const std::string& what, const std::string& path,
                         const std::string& why) {
    throw std::system_error(error, std::generic_category(), what + " " + path + ": " + why);
}

// Empty names are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Empty on failure; the caller then reports errno.
std::string current_directory() {
    std::string dir(PATH_MAX, '\0');
    if (::getcwd(dir.data(), dir.size()) == nullptr) return {};
    dir.resize(dir.find('\0'));
    return dir;
}

}  // namespace

bool trusted_owner(unsigned owner) {
    return owner == 0 || owner == ::geteuid();
}

std::string trusted_path(const std::string& path, const std::string& what) {
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        const std::string cwd = current_directory();
        if (cwd.empty()) refuse(errno, what, path, "cannot tell the working directory");
        start = cwd + "/" + start;
    }
    // `done`: the checked directories so far, as a path; `left`: the names to go.
    std::vector<std::string> left = split(start);
    // Reversed so that the next name is at the back, where pop_back and the splicing of link
    // targets are cheap.
    std::reverse(left.begin(), left.end());
    std::string done = "/";
    bool followed = false;
    int links = 0;
    struct stat st;
    if (::lstat("/", &st) != 0) refuse(errno, what, path, "cannot look at /");
    for (;;) {
        // Here `st` describes `done`, a directory.
        if (!trusted_owner(st.st_uid)) {
            refuse(EPERM, what, path,
                   "the directory " + done + " is owned by user " + std::to_string(st.st_uid) +
                       ", neither root nor this user");
        }
        const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        // Mode 0775 is refused, while 1777 passes: the sticky bit stops other users from renaming
        // or removing entries they do not own.
        if (open_to_others && !sticky) {
            refuse(EPERM, what, path, "the directory " + done + " is writable by group or others");
        }
        if (left.empty()) break;
        const std::string name = left.back();
        left.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // Lexically: `done` holds no symlink, so its parent is its prefix.
            const auto slash = done.find_last_of('/', done.size() - 2);
            // For "/a/b/" the search starts at index 3, finds the slash at 2 and leaves "/a/". For
            // "/" the start wraps to npos, the slash at 0 is found and the walk stays at the root.
            done = slash == 0 || slash == std::string::npos ? "/" : done.substr(0, slash + 1);
            if (::lstat(done.c_str(), &st) != 0) refuse(errno, what, path, "cannot look at " + done);
            followed = true;
            continue;
        }
        const std::string at = done + name;
        struct stat entry;
        if (::lstat(at.c_str(), &entry) != 0) {
            if (errno == ENOENT) {
                // A missing entry is no error, so a file yet to be created can be named; it goes
                // back for the final join.
                left.push_back(name);
                break;
            }
            refuse(errno, what, path, "cannot look at " + at);
        }
        // A directory's owner is checked as the walk enters it.
        if (!trusted_owner(entry.st_uid) && (open_to_others || S_ISLNK(entry.st_mode) || left.empty())) {
            const char* kind = S_ISLNK(entry.st_mode)   ? "the symlink "
                               : S_ISDIR(entry.st_mode) ? "the directory "
                                                        : "";
            refuse(EPERM, what, path,
                   std::string(kind) + at + " is owned by user " + std::to_string(entry.st_uid) +
                       ", neither root nor this user");
        }
        if (S_ISLNK(entry.st_mode)) {
            // Ends link cycles: the 41st symlink is refused.
            if (++links > 40) refuse(ELOOP, what, path, "too many symlinks");
            std::string to(PATH_MAX, '\0');
            const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
            if (n < 0) refuse(errno, what, path, "cannot read the symlink " + at);
            to.resize(static_cast<std::size_t>(n));
            std::vector<std::string> more = split(to);
            // In "/a/", a link to "../c" with "d" still to go makes the stack d, c, "..", so ".."
            // is taken next. A relative target continues from `done`, which `st` still describes.
            left.insert(left.end(), more.rbegin(), more.rend());
            if (!to.empty() && to[0] == '/') {
                done = "/";
                if (::lstat("/", &st) != 0) refuse(errno, what, path, "cannot look at /");
            }
            followed = true;
            continue;
        }
        if (left.empty() || !S_ISDIR(entry.st_mode)) {
            // The entry, of any kind; or a file on the way, which opening will refuse.
            left.push_back(name);
            break;
        }
        done = at + "/";
        // Keeps `st` in step with `done` for the checks at the top of the loop.
        st = entry;
    }
    if (!followed) return path;
    // The directories walked, then the names the walk stopped at.
    std::string real = done;
    for (auto it = left.rbegin(); it != left.rend(); ++it) real += *it + "/";
    // Drops the slash the join left at the end, but keeps a lone "/".
    if (real.size() > 1) real.pop_back();
    return real;
}

}  // namespace orvane::detail
