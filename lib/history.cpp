/*
 * Remembers one past ban per entry, its start and length, and works out from it how long that
 * entry's next ban lasts. load() fills the map from the file, and next_length() and length_of()
 * only read the map. add() changes memory alone; commit() then drops expired records and rewrites
 * the file, so a batch costs one write. Nothing here locks, so callers must keep calls from
 * overlapping.
 */
#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include "path_check.h"
#include "store.h"

namespace orvane::detail {

history::history(std::string path, std::int64_t base_length, double factor, std::int64_t max_length)
    : path(std::move(path)), base_length(base_length), factor(factor), max_length(max_length) {}

void history::load() {
    path = trusted_path(path, "the store's history");
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
    // turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // Whole lines out of a bounded buffer: memory stays at one line's worth
    // whatever the file holds.
    std::string pending;
    char buffer[65536];
    bool reading = true;
    while (reading && entries.size() < max_entries) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t from = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && reading; ++i) {
            if (buffer[i] != '\n') continue;
            pending.append(buffer + from, i - from);
            from = i + 1;
            // The length is tested first, so an overlong line is never parsed; false ends both
            // loops.
            reading = pending.size() <= max_store_line && parse(pending);
            pending.clear();
        }
        // The unfinished tail waits for the next read to complete it.
        if (reading) pending.append(buffer + from, static_cast<std::size_t>(n) - from);
        reading = reading && pending.size() <= max_store_line;
    }
    if (reading && !pending.empty()) parse(pending);  // a last line with no line feed
    ::close(fd);
}

bool history::parse(const std::string& line) {
    std::istringstream fields(line);
    std::string entry;
    past p{};
    std::string rest;
    // A malformed line still returns true: it is skipped and reading goes on.
    if (!(fields >> entry >> p.at >> p.length) || (fields >> rest) || p.length <= 0) return true;
    entries[entry] = p;
    return entries.size() < max_entries;
}

std::int64_t history::next_length(const std::string& entry, std::int64_t now) const {
    const auto it = entries.find(entry);
    // With base 600, factor 2 and maximum 3600, a 600 s ban begun at 1000 counts until 5200: a ban
    // at 5199 gets 1200, one at 5200 gets 600.
    if (it == entries.end() || now >= it->second.at + it->second.length + max_length) return base_length;
    // In floating point: the product of a long ban and a factor must not wrap.
    const double longer = static_cast<double>(it->second.length) * factor;
    // Compared before the cast, since converting a double beyond 64 bits is undefined.
    if (longer >= static_cast<double>(max_length)) return max_length;
    return std::max(base_length, static_cast<std::int64_t>(longer));
}

std::int64_t history::length_of(const std::string& entry, std::int64_t at) const {
    const auto it = entries.find(entry);
    return it != entries.end() && it->second.at == at ? it->second.length : 0;
}

bool history::record(const std::string& entry, std::int64_t at, std::int64_t length, std::int64_t now) {
    add(entry, at, length);
    return commit(now);
}

void history::add(const std::string& entry, std::int64_t at, std::int64_t length) {
    entries[entry] = past{at, length};
}

bool history::commit(std::int64_t now) {
    forget_old(now);
    return save();
}

void history::forget_old(std::int64_t now) {
    for (auto it = entries.begin(); it != entries.end();) {
        // The same bound as in next_length(), so dropping a record here changes none of its
        // answers.
        it = now >= it->second.at + it->second.length + max_length ? entries.erase(it) : std::next(it);
    }
    while (entries.size() > max_entries) {
        entries.erase(std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.at < b.second.at;
        }));
    }
}

bool history::save() const {
    std::string content;
    // The map's order is arbitrary, which load() tolerates because each entry has one line.
    for (const auto& [entry, p] : entries) {
        content += entry + ' ' + std::to_string(p.at) + ' ' + std::to_string(p.length) + '\n';
    }
    return replace_store(path, beside(path, ".tmp"), content);
}

}  // namespace orvane::detail
