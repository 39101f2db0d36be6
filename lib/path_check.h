// Internal: the one rule for every file the library keeps on a shared host
// (the store, its lock and history, the control socket), as OpenSSH applies
// it to ~/.ssh: nothing on the way to the file may be changed by anyone but
// root and this process's user.
#pragma once

#include <string>

namespace orvane {
namespace detail {

// Walks `path` from the root (a relative path from the working directory)
// and answers where it really leads: every symlink on the way, the last name
// included, is followed, and the answer has them all resolved (the given
// text when there were none). Throws std::system_error naming `what` and
// `path`, and the name at fault, when
//  - a directory on the way is owned by neither root nor this user, or is
//    writable by group or others without the sticky bit;
//  - a name in a sticky directory that others may write (a directory, a
//    symlink or the entry itself) is owned by neither root nor this user;
//  - a symlink anywhere on the way is owned by neither root nor this user,
//    or there are more than 40 of them;
//  - the entry at the end exists and is owned by neither root nor this user.
// A name that does not exist ends the walk: what is missing is created later
// in a directory already checked, or not at all.
std::string trusted_path(const std::string& path, const std::string& what);

// True for a file owner this process trusts: root or its effective user.
bool trusted_owner(unsigned owner);

}  // namespace detail
}  // namespace orvane
