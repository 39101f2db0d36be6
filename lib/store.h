// Internal, not installed: the store file's text and its rewrite, apart from
// the registry, so that the loader can be fuzzed and the rewrite timed alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

// No line the registry writes comes near this; a longer one is refused before
// it is read whole, so a huge or sparse file cannot exhaust memory.
constexpr std::size_t max_store_line = 4096;

// Calls `add(address, banned_at)` for each line of `in`, in order; the address
// is handed over as an rvalue. The time is read as std::stoll reads it, so a
// line whose time is not a number throws std::invalid_argument and one out of
// 64-bit range std::out_of_range; so does a line longer than max_store_line
// (std::invalid_argument). The lines before it have been added by then.
// An unterminated last line is ignored: the writer appends whole lines, so
// one without its line feed is an append still in flight (or cut short by
// a crash), and its time or address may be incomplete.
// `add` may take a third argument: the offset just past the line's line
// feed in the file.
template <typename Add>
void read_store(std::istream& in, Add&& add) {
    char line[max_store_line + 1];
    std::int64_t offset = 0;
    for (;;) {
        in.getline(line, sizeof line);
        if (in.fail()) {
            if (in.eof() && in.gcount() == 0) return;
            throw std::invalid_argument("store line longer than " + std::to_string(max_store_line) +
                                        " bytes");
        }
        if (in.eof()) return;  // no line feed: see above
        // gcount counts the line feed.
        const auto size = static_cast<std::size_t>(in.gcount()) - 1;
        std::string address(line, size);
        const auto dash = address.find('-');
        const std::int64_t at = std::stoll(dash == std::string::npos ? address : address.substr(dash + 1));
        if (dash != std::string::npos) address.resize(dash);
        offset += in.gcount();
        if constexpr (std::is_invocable_v<Add, std::string&&, std::int64_t, std::int64_t>) {
            add(std::move(address), at, offset);
        } else {
            add(std::move(address), at);
        }
    }
}

// Lifts recorded beside the store (store_file::record_lifts) past which a
// worker pass rewrites the store without them: each start reads them all.
constexpr std::size_t lift_fold_bound = 4096;

// "DIR/NAME" + suffix beside the file at `path`, or a short name derived
// from NAME when that would not fit in a directory entry.
std::string beside(const std::string& path, const char* suffix);

// One "ADDRESS-TIME\n" line per ban, in list order.
std::string format_store(const std::vector<_ban>& bans);

// Replaces the file at `path` with `content` through the temporary file
// `tmp` in the same directory: written, synced, renamed over it, and the
// directory synced, so a crash, a power cut or a full disk leaves the previous
// file whole. A leftover `tmp` is removed first. An existing file keeps its
// owner, group and permission bits (never set-ID or sticky bits); a new one
// gets 0666 under the umask. False, with the old file untouched, when any step
// fails, when `path` is there but is no regular file, or when the file has no
// write permission for this process. `path` is taken as it is: a symlink there
// would be replaced, not followed.
bool replace_store(const std::string& path, const std::string& tmp, const std::string& content);

// The store file of one registry: where it really is, and the right to write
// it. Construction checks the path as trusted_path does (path_check.h: every
// directory, symlink and the store itself of root or this process's user,
// no directory others may write unless sticky), follows its trusted
// symlinks, then takes an exclusive flock on a lock file beside the file it
// found, held until destruction, and removes a temporary file left there by
// an earlier writer. The lock file is made with O_EXCL, mode 0600; an
// existing one is used only when it is a regular file of root's or this
// user's with one link, and made 0600 when it is this user's.
//
// Throws std::system_error naming the path for a path the rule refuses, a
// lock file that is not as above (a link, a FIFO, another user's, a hard
// link, one root's that others may open), and a store in use by another
// registry, of this process or another: one still locked after `lock_wait`
// (a lock kept for a moment by a dead holder's child is waited for). When the
// lock file cannot be made (a missing or read-only directory) construction
// goes on, and each rewrite tries the lock again and fails without it.
class store_file {
public:
    static constexpr std::chrono::seconds lock_wait{3};

    explicit store_file(const std::string& path);
    ~store_file();
    store_file(const store_file&) = delete;
    store_file& operator=(const store_file&) = delete;

    // The bans the file lists, less those its lifts file lifts (below);
    // none when it is missing or no regular file. Throws std::system_error
    // naming it when it exists but cannot be read, when the lifts file is
    // no regular file of root's or this user's with one link, and whatever
    // read_store throws. `lifted_bytes`, when given, gets the length of the
    // lines left out.
    std::vector<_ban> load(std::int64_t* lifted_bytes = nullptr);

    // Rewrites the file as replace_store does, under the lock: false when it
    // is not held, for instance because the lock file was removed and another
    // registry has taken a new one. The lifts file is emptied after it.
    bool replace(const std::string& content);

    // A lift without a rewrite: appends to the lifts file beside the store
    // one "ENTRY TIME SIZE" line per ban lifted, SIZE the store's length
    // now, and syncs it (the store first); load() then leaves out the lines
    // of ENTRY with that TIME that end by SIZE, so a later ban of the entry,
    // appended after, stays, and so does a line written in place by hand. The file's first line
    // names the store's device, inode and birth time: a rewrite makes a new store file,
    // and a lifts file that names another one is stale and ignored (a crash
    // between a rewrite and the emptying leaves one). Made 0600 with
    // O_NOFOLLOW, checked as load() checks it. False, nothing promised, when
    // any step fails or the store is missing: the caller rewrites the store.
    bool record_lifts(const std::vector<_ban>& entries);
    // Lines recorded since the last rewrite (or found by load()).
    std::size_t lift_records() const { return lifts_held; }
    // Appends to the file as append_store does, under the lock; `at` is
    // where the content begins.
    bool append(const std::string& content, std::int64_t& at);
    // Overwrites bytes in place, as overwrite_store does, under the lock.
    bool overwrite(std::int64_t offset, const std::string& text);

    // The file found behind the path, and the two fixed names beside it.
    const std::string& path() const { return target; }
    const std::string& temporary_path() const { return tmp; }
    const std::string& lock_path() const { return lock; }
    const std::string& lifts_path() const { return lifts; }

private:
    enum class locking { held, in_use, unavailable };
    locking take_lock();
    locking take_lock_within(std::chrono::milliseconds bound);
    bool holds_lock();

    std::string given;
    std::string target;
    std::string tmp;
    std::string lock;
    std::string lifts;
    int lock_fd = -1;
    std::size_t lifts_held = 0;
    // The lifts file's first line when it names the store as it is now:
    // records are then appended after it, else the file is begun anew.
    bool lifts_current = false;
};

// What store_file::load reads, without the lock: the bans the file at
// `store` lists less those the lifts file at `lifts` lifts, with the length
// of the lines left out, the lifts file's records, and whether it names this
// store (each when asked for). `name` names the store in errors.
std::vector<_ban> read_lifted_store(const std::string& store, const std::string& lifts,
                                    const std::string& name, std::int64_t* lifted_bytes = nullptr,
                                    std::size_t* records = nullptr, bool* current = nullptr);

// Appends `content` to the existing file at `path` (never a symlink) and
// syncs it, so a ban costs its own lines whatever the store's length. A write
// that fails halfway is cut back off. False when any step fails.
bool append_store(const std::string& path, const std::string& content, std::int64_t* at = nullptr);

// Writes `text` over the bytes at `offset` of the file at `path` (never a
// symlink), unsynced: for a correction that a crash may lose without harm.
bool overwrite_store(const std::string& path, std::int64_t offset, const std::string& text);

}  // namespace detail
}  // namespace orvane
