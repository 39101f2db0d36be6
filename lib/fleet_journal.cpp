/*
 * Reads and writes the journal as text, one record per line. Loading gathers bytes into bounded
 * lines and hands each to read_line, which leaves the operation's syntax to parse_op. Saving and
 * appending both render through line_of, so one parser serves either kind of write, and an
 * appended line overrides the earlier record of its entry when loaded.
 */
#include "fleet_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "path_check.h"
#include "store.h"

namespace orvane::detail {

namespace {

constexpr std::size_t max_line = 256;

void read_line(const std::string& line, fleet_journal& out) {
    if (line.rfind("id ", 0) == 0) {
        // The id is wrapped as a dummy lift: "id ab1" is parsed as "lift 0 ab1 0". An id holding a
        // space makes five fields, fails, and leaves out.id unchanged.
        fleet_op probe;
        // The same rule as a record's host.
        if (parse_op("lift 0 " + line.substr(3) + " 0", probe)) out.id = probe.host;
        return;
    }
    const auto space = line.find(' ');
    const auto last = line.rfind(' ');
    if (space == std::string::npos || last == space || space == 0) return;
    const std::string pending = line.substr(last + 1);
    if (pending != "0" && pending != "1") return;
    fleet_record r;
    if (!parse_op(line.substr(space + 1, last - space - 1), r.op)) return;
    r.pending = pending == "1";
    out.records[line.substr(0, space)] = std::move(r);
}

std::string line_of(const std::string& entry, const fleet_record& r) {
    return entry + ' ' + format_op(r.op) + (r.pending ? " 1\n" : " 0\n");
}

}  // namespace

fleet_journal load_journal(const std::string& path) {
    fleet_journal out;
    std::string real;
    try {
        real = trusted_path(path, "the fleet's journal");
    } catch (const std::system_error&) {
        return out;
    }
    // O_NONBLOCK keeps a FIFO at this path from hanging the open; the fstat then examines the very
    // file that will be read.
    const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner(st.st_uid)) {
        ::close(fd);
        return out;
    }
    // Whole lines out of a bounded buffer; a line too long is skipped.
    std::string line;
    bool skipping = false;
    char buffer[65536];
    while (out.records.size() < fleet_journal::max_records) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < max_line) {
                    line += buffer[i];
                } else {
                    // A line of 256 bytes still passes; the 257th condemns it up to its newline,
                    // so its first part is never parsed as a record.
                    skipping = true;
                }
                continue;
            }
            if (!skipping) read_line(line, out);
            line.clear();
            skipping = false;
        }
    }
    ::close(fd);
    // An unfinished last line is ignored: a writer's line cut short.
    return out;
}

bool save_journal(const std::string& path, const fleet_journal& journal) {
    std::string content = "id " + journal.id + "\n";
    for (const auto& [entry, r] : journal.records) content += line_of(entry, r);
    return replace_store(path, beside(path, ".tmp"), content);
}

bool append_journal(const std::string& path, const std::string& entry, const fleet_record& record) {
    return append_store(path, line_of(entry, record));
}

}  // namespace orvane::detail
