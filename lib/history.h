// Internal: the memory of past bans behind longer bans for repeat offenders.
// A file of its own beside the store ("STORE.history"), so that the store's
// format stays as it is; replaced whole, like the store, once for each batch
// of bans.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace orvane {
namespace detail {

// One line per remembered ban, "ENTRY TIME SECONDS\n": the entry as the store
// lists it, when the ban began and how long it was meant to last (seconds).
// A ban is remembered for its length plus the longest ban length; at most
// `max_entries` are kept, the oldest dropped first.
class history {
public:
    static constexpr std::size_t max_entries = 10000;

    history(std::string path, std::int64_t base_length, double factor, std::int64_t max_length);

    // Reads the file as the store is read: through symlinks of root or this
    // user only, in directories only they can change (path_check.h), without
    // blocking, a regular file alone, lines of at most max_store_line bytes.
    // A missing file, or one that is no regular file, means nothing
    // remembered; a line that does not parse is skipped, and reading stops
    // at a line over the cap. Throws std::system_error naming the file for a
    // path or owner that the rule refuses, never for the file's content.
    void load();

    // The length of a ban of `entry` beginning at `now`: the remembered length
    // times the factor, within [base, max], or the base when none is remembered.
    std::int64_t next_length(const std::string& entry, std::int64_t now) const;

    // The length remembered for the ban of `entry` that began at `at`; 0 when
    // that ban is not remembered.
    std::int64_t length_of(const std::string& entry, std::int64_t at) const;

    // Remembers a ban, forgets what has passed, and rewrites the file. False
    // when the file could not be written (the memory holds it all the same).
    bool record(const std::string& entry, std::int64_t at, std::int64_t length, std::int64_t now);

    // The same for a batch of bans: remembered with add(), then one rewrite.
    void add(const std::string& entry, std::int64_t at, std::int64_t length);
    bool commit(std::int64_t now);

private:
    struct past {
        std::int64_t at;
        std::int64_t length;
    };

    // Takes one line of the file; false once no more is wanted.
    bool parse(const std::string& line);
    void forget_old(std::int64_t now);
    bool save() const;

    std::string path;
    std::int64_t base_length;
    double factor;
    std::int64_t max_length;
    std::unordered_map<std::string, past> entries;
};

}  // namespace detail
}  // namespace orvane
