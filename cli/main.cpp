// sentrel - what an operator asks of a registry: of a running one through its
// control socket, of a store file directly.
//
//   sentrel [--socket PATH] ban ADDRESS... | ban --from FILE
//   sentrel [--socket PATH] lift ADDRESS...
//   sentrel [--socket PATH] list [--json] | status [--json] | metrics
//   sentrel list STORE          each ban of a store with its age
//   sentrel check [--firewall ufw|nft] STORE...
//                               stored bans the firewall lacks, and bans in
//                               the firewall that no store lists
//
// A terminal gets a table; a pipe one tab-separated line per entry. Exit
// status: 0 when all went as asked (every ban made, every lift done, store
// and firewall agree), 1 when not (a ban refused, a lift not done, a
// difference found), 2 when it cannot tell or cannot ask (no socket, refused,
// a store that cannot be read, the firewall not answering, a usage error).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "address.h"
#include "store.h"

namespace {

using rows = std::vector<std::vector<std::string>>;

// usage_text spells this path out again, so a change here needs the same change there.
constexpr const char* default_socket = "/run/sentrel/sentrel.sock";

constexpr const char* usage_text =
    "usage: sentrel [--socket PATH] COMMAND [ARG...]\n"
    "A running service, through its control socket (default /run/sentrel/sentrel.sock):\n"
    "  ban ADDRESS...        ban each address now\n"
    "  ban --from FILE       ban each entry of a list (one a line; - for standard input)\n"
    "  lift ADDRESS...       lift each ban now\n"
    "  list [--json]         the active bans, with when each began and ends\n"
    "  status [--json]       the firewall, the counts, the store, the fleet, uptime, version\n"
    "  metrics               the counters in the Prometheus text format\n"
    "A store, read directly (changes nothing):\n"
    "  list STORE            each ban of the store with its age\n"
    "  check [--firewall ufw|nft] STORE...\n"
    "                        the stores against the firewall\n"
    "Exit 0 when all went as asked, 1 when not (a ban refused, a lift not done, a\n"
    "difference found), 2 when it cannot ask or tell. sentrel COMMAND --help for more.\n";

// The keys double as the list of known commands: main() turns away a word that is missing here,
// and usage_of() looks its text up with at(), which throws for an unknown key.
const std::map<std::string, std::string> help_of = {
    {"ban",
     "usage: sentrel [--socket PATH] ban ADDRESS...\n"
     "       sentrel [--socket PATH] ban --from FILE\n"
     "Bans each address (or each entry of FILE: one a line; blank lines, lines\n"
     "beginning with # and text after the first whitespace, ; or # ignored; - reads\n"
     "standard input) in the running service. One line per address: \"banned ADDRESS\"\n"
     "or \"refused ADDRESS: WHY\"; with --from only the refused ones, then the counts.\n"
     "Exit 0 when every one is banned, 1 when any was refused, 2 when it cannot ask.\n"},
    {"lift",
     "usage: sentrel [--socket PATH] lift ADDRESS...\n"
     "Lifts each ban now. One line per address: \"lifted ADDRESS\", \"not banned ADDRESS\"\n"
     "or \"kept ADDRESS: ...\" (the firewall kept the rule; the ban ends at its time).\n"
     "Exit 0 when each was banned and no longer is, 1 otherwise, 2 when it cannot ask.\n"},
    {"list",
     "usage: sentrel [--socket PATH] list [--json]\n"
     "       sentrel list STORE\n"
     "The running service's active bans, oldest first: address, when it began and\n"
     "when it ends (UTC on a terminal; seconds since the epoch, tab-separated, on a\n"
     "pipe; one JSON document with --json). With STORE: the bans that store file\n"
     "lists, with their ages, read directly.\n"},
    {"status",
     "usage: sentrel [--socket PATH] status [--json]\n"
     "The running service: its firewall and how it is reached, active bans, failure\n"
     "records, white-list entries, the store's path, the fleet (off, shared or alone,\n"
     "since when), uptime and the library's version.\n"},
    {"metrics",
     "usage: sentrel [--socket PATH] metrics\n"
     "The service's counters in the Prometheus text exposition format 0.0.4.\n"},
    {"check",
     "usage: sentrel check [--firewall ufw|nft] STORE...\n"
     "The stores against the firewall: with ufw its deny rules (sudo ufw status),\n"
     "with nft the elements of every set of table inet sentrel (sudo nft list table\n"
     "inet sentrel). Without --firewall: nft when that table exists, else ufw.\n"
     "Prints \"agree: N bans\", or each difference; exit 0 when they agree, 1 when\n"
     "they do not, 2 when it cannot tell. Reads only; changes nothing.\n"},
};

// Writes to standard error, as this is the answer to a mistake; a help text that was asked for
// goes to standard output from main(). The exit status is returned so that a caller can write
// `return usage()`.
int usage() {
    std::cerr << usage_text;
    return 2;
}

int usage_of(const std::string& command) {
    std::cerr << help_of.at(command);
    return 2;
}

// The bytes of a store file, opened as the registry opens it: a regular file
// only, never blocking on a FIFO or a device. False with the reason on
// standard error.
bool read_file(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::cerr << "sentrel: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // is read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::cerr << "sentrel: cannot read " << path << ": not a regular file\n";
        ::close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        // A read may return less than the buffer holds, so only 0 means the end of the file. A
        // read interrupted by a signal falls through the conditions below and is tried again.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            std::cerr << "sentrel: cannot read " << path << ": " << std::strerror(errno) << "\n";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The bans of a store, or false with the reason on standard error.
bool read_bans(const std::string& path, std::vector<orvane::_ban>& bans) {
    std::string content;
    if (!read_file(path, content)) return false;
    try {
        // Less the lifts recorded beside the store file, as a registry reads it.
        char* const real = ::realpath(path.c_str(), nullptr);
        // With a symbolic link to a store, the lifts are looked for beside the file it points to,
        // not beside the link. If the path cannot be resolved, it is used as given.
        const std::string target = real != nullptr ? real : path;
        std::free(real);
        bans = orvane::detail::read_lifted_store(target, orvane::detail::beside(target, ".lifted"), path);
    } catch (const std::system_error& e) {
        // This handler must stay before the next one: std::system_error derives from
        // std::exception, and the other order would report a failed read as a malformed store.
        std::cerr << "sentrel: " << e.what() << "\n";
        return false;
    } catch (const std::exception&) {
        std::cerr << "sentrel: " << path << " is not a store: a line has no time of ban\n";
        return false;
    }
    return true;
}

// Shows the two largest units and cuts off the rest: 90061 seconds give "1d01h", 3725 give
// "1h02m", 59 give "59s". A negative age means that the ban's time lies ahead of this machine's
// clock.
std::string age(std::int64_t seconds) {
    if (seconds < 0) return "in the future";
    char text[32];
    if (seconds >= 86400) {
        std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600));
    } else if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    } else if (seconds >= 60) {
        std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    }
    return text;
}

// A time that cannot be broken down into a date is returned as its plain number, so a strange
// value in a store still shows up. 86400 gives "1970-01-02 00:00:00".
std::string utc(std::int64_t at) {
    const auto t = static_cast<std::time_t>(at);
    std::tm tm{};
    char text[32];
    if (::gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        return std::to_string(at);
    }
    return text;
}

// A table with a header for a person, bare tab-separated lines for a program.
void print(const std::vector<std::string>& header, const rows& table, bool terminal) {
    // The header is left out here, so a program reading the pipe gets entries from the first line
    // on, and nothing at all for an empty table.
    if (!terminal) {
        for (const auto& row : table) {
            for (std::size_t i = 0; i < row.size(); ++i) std::cout << (i ? "\t" : "") << row[i];
            std::cout << '\n';
        }
        return;
    }
    // There is one width for each header cell and rows are indexed against it, so no row may have
    // more cells than the header.
    std::vector<std::size_t> width(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
    for (const auto& row : table) {
        for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out += cells[i];
            if (i + 1 < cells.size()) out += std::string(width[i] - cells[i].size() + 2, ' ');
        }
        std::cout << out << '\n';
    };
    line(header);
    for (const auto& row : table) line(row);
}

int list(const std::string& path, bool terminal) {
    std::vector<orvane::_ban> bans;
    if (!read_bans(path, bans)) return 2;
    // Read once, so that all ages in the listing are measured to the same instant.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    rows table;
    for (const auto& b : bans) {
        if (terminal) {
            table.push_back({b.address, utc(b.banned_at), age(now - b.banned_at)});
        } else {
            // A program gets plain seconds, so a ban dated ahead of the clock has a negative age
            // here, where a terminal shows "in the future".
            table.push_back({b.address, std::to_string(b.banned_at), std::to_string(now - b.banned_at)});
        }
    }
    print({"ADDRESS", "BANNED (UTC)", "AGE"}, table, terminal);
    return 0;
}

// `sudo ufw status`, or false with the reason on standard error.
bool firewall_status(std::string& out) {
    FILE* pipe = ::popen("sudo ufw status", "r");
    if (pipe == nullptr) {
        std::cerr << "sentrel: cannot run sudo ufw status\n";
        return false;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code. Output of a command that failed or was killed
    // by a signal is rejected, since a partial listing would make existing rules look missing.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "sentrel: sudo ufw status failed\n";
        return false;
    }
    // An inactive firewall also answers with success but lists no rules. Without this test every
    // stored ban would be reported as lacking its rule, when in truth nothing can be told.
    if (out.rfind("Status: active\n", 0) != 0) {
        std::cerr << "sentrel: ufw is not active, or its answer is not a rule listing\n";
        return false;
    }
    return true;
}

// The sources of the deny rules from one address or network to anywhere, as
// `ufw status` (numbered or not) lists them, e.g.
//   Anywhere                   DENY        10.86.0.2
//   [ 3] Anywhere (v6)         DENY IN     fd86::/64
std::vector<std::string> deny_sources(const std::string& status) {
    // Compiled on the first call only. Two or more spaces must stand before the action, because a
    // target may hold single ones. "[ 3] Anywhere (v6)         DENY IN     fd86::/64" gives
    // "Anywhere (v6)" in group 2, "DENY" in 3, "IN" in 5 and "fd86::/64" in 6.
    static const std::regex rule(
        R"(^(\[ *[0-9]+\] *)?(.*?) {2,}(ALLOW|DENY|REJECT|LIMIT)( (IN|OUT|FWD))? +(.*?)\s*$)");
    std::vector<std::string> sources;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // The status line, the column titles and blank lines name no action in the right place and
        // drop out here.
        if (!std::regex_match(line, m, rule)) continue;
        const std::string to = m[2];
        const std::string action = m[3];
        const std::string direction = m[5];
        std::string from = m[6];
        from = from.substr(0, from.find(" #"));  // a rule's comment
        // The cut above removes just one of the spaces before the comment sign; the remaining
        // padding has to go too, or the address would not be clean text for the parser.
        from = from.substr(0, from.find_last_not_of(' ') + 1);
        // A listing without numbers may print DENY with no direction, which counts as incoming.
        // Rules for outgoing or forwarded traffic do not match what a ban does.
        if (action != "DENY" || (!direction.empty() && direction != "IN")) continue;
        // A rule limited to a port or to one local address blocks less than a ban, so it is not
        // taken for one.
        if (to != "Anywhere" && to != "Anywhere (v6)") continue;
        // Only text that parses is kept. check() relies on this when it parses each source again
        // and uses the result without testing it.
        if (orvane::detail::parse_network(from)) sources.push_back(from);
    }
    return sources;
}

// What `cmd` prints on standard output and whether it exited 0.
bool capture(const std::string& cmd, std::string& out) {
    // Output is added to `out` as it arrives and stays there even when the result is false, so
    // callers must test the result before they use the text.
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return false;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The elements of every set of `table inet sentrel`, as `nft list table`
// prints them ("elements = { 10.0.0.1 timeout 10m expires 9m, ... }", over
// several lines for long sets); the address or network of each.
std::vector<std::string> set_elements(const std::string& listing) {
    std::vector<std::string> found;
    const std::string opening = "elements = {";
    // Each round handles one set and resumes the search after its closing brace, so the elements
    // of several sets end up in one list. A set without elements has no such opening and is passed
    // over.
    for (auto at = listing.find(opening); at != std::string::npos; at = listing.find(opening, at)) {
        at += opening.size();
        const auto end = listing.find('}', at);
        const std::string body = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::istringstream items(body);
        for (std::string item; std::getline(items, item, ',');) {
            std::istringstream words(item);
            std::string first;
            if (words >> first && orvane::detail::parse_network(first)) found.push_back(first);
        }
        // With no closing brace the rest of the text was taken as the body, so there is nothing
        // left to search.
        if (end == std::string::npos) break;
        at = end;
    }
    return found;
}

// The -n makes sudo fail at once instead of asking for a password. check() needs that when it
// merely probes for the table and may go on to ufw.
constexpr const char* nft_listing = "sudo -n nft list table inet sentrel";

// `table inet sentrel`, or false with the reason on standard error.
bool nft_table(std::string& out) {
    // The command's own error output is hidden because the message below takes its place.
    if (!capture(std::string(nft_listing) + " 2>/dev/null", out) ||
        out.find("table inet sentrel") == std::string::npos) {
        std::cerr << "sentrel: " << nft_listing
                  << " failed: run this as root, or allow that command in sudoers; is the table there?\n";
        return false;
    }
    return true;
}

// All stores are read before the firewall is asked, so an unreadable one ends the run without a
// call to sudo. Stores and firewall are each reduced to a map from canonical text to the spelling
// found, and the two maps are then compared in both directions.
int check(const std::vector<std::string>& paths, const std::string& firewall, bool terminal) {
    // Keyed by the network's canonical text: ufw lists "fd86::2" for a ban of
    // "FD86:0::2", and a mapped IPv4 address means the IPv4 one.
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> ruled;
    for (const auto& path : paths) {
        std::vector<orvane::_ban> bans;
        if (!read_bans(path, bans)) return 2;
        for (const auto& b : bans) {
            const auto net = orvane::detail::parse_network(b.address);
            // emplace keeps the first spelling and ignores later ones, so an address listed in two
            // stores counts once. An address that does not parse is keyed by its raw text and
            // still takes part in the comparison.
            stored.emplace(net ? orvane::detail::to_text(*net) : b.address, b.address);
        }
    }
    std::string listing;
    bool nft = firewall == "nft";
    if (firewall.empty()) {
        // nft when its table is there; anything else (no nft, no rule for it, no table) is ufw's.
        nft = capture(std::string(nft_listing) + " 2>/dev/null", listing) &&
              listing.find("table inet sentrel") != std::string::npos;
    } else if (nft && !nft_table(listing)) {
        // When nft was asked for by name, a missing table is an error and not a reason to try ufw,
        // whose rules would answer another question.
        return 2;
    }
    std::vector<std::string> sources;
    if (nft) {
        sources = set_elements(listing);
    } else {
        std::string status;
        if (!firewall_status(status)) return 2;
        sources = deny_sources(status);
    }
    for (const auto& from : sources) {
        // The dereference relies on both set_elements() and deny_sources() having dropped whatever
        // does not parse.
        ruled.emplace(orvane::detail::to_text(*orvane::detail::parse_network(from)), from);
    }
    rows table;
    // Labels for a pipe are hyphenated, so they remain one word for a script that splits on blanks
    // as well as on tabs.
    const char* missing = nft ? (terminal ? "not in set" : "not-in-set") : (terminal ? "no rule" : "no-rule");
    for (const auto& [key, text] : stored) {
        if (ruled.count(key) == 0) table.push_back({missing, text});
    }
    for (const auto& [key, text] : ruled) {
        if (stored.count(key) == 0) table.push_back({terminal ? "not stored" : "not-stored", text});
    }
    if (table.empty()) {
        // This is the number of distinct networks, which can be lower than the number of lines in
        // the stores.
        std::cout << "agree: " << stored.size() << " bans\n";
        return 0;
    }
    print({"DIFFERENCE", "ADDRESS"}, table, terminal);
    return 1;
}

// ---- The running service, through its control socket.

// One connection to the control socket, past the server's greeting.
class session {
public:
    // False with the reason and the fix on standard error.
    bool open(const std::string& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path and its terminating zero must both fit in sun_path, so a length equal to the
        // array's size is already too much.
        if (path.empty() || path.size() >= sizeof a.sun_path) {
            std::cerr << "sentrel: the socket path " << path << " is too long for a socket\n";
            return false;
        }
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            // Saved at once, because writing to the stream may change errno before the tests below
            // look at it.
            const int e = errno;
            std::cerr << "sentrel: cannot reach the service at " << path << ": " << std::strerror(e) << "\n";
            // ENOENT means that no socket file exists, ECONNREFUSED that one exists but nobody
            // listens on it; both call for starting the service.
            if (e == ENOENT || e == ECONNREFUSED) {
                std::cerr << "fix: start the service with its control socket there (options::control), "
                             "or name its socket with --socket PATH\n";
            } else if (e == EACCES) {
                std::cerr << "fix: run as the service's user or root, or join the socket's group "
                             "(sentrel): usermod -aG sentrel $USER, then log in again\n";
            }
            return false;
        }
        std::string greeting;
        // The server speaks first. Its greeting has to be taken off the stream here, or ask()
        // would mistake it for the head of the first reply.
        if (!line(greeting)) {
            std::cerr << "sentrel: the service at " << path << " closed the connection without a word\n";
            return false;
        }
        // A refusal arrives in place of the greeting, so it is tested before the protocol check,
        // which would otherwise misreport it. Dropping the first 6 characters removes "error "
        // from the text shown.
        if (greeting.rfind("error refused", 0) == 0) {
            std::cerr << "sentrel: the service at " << path << " refused this user: " << greeting.substr(6)
                      << "\nfix: run as the service's user or root, or join the socket's group (sentrel)\n";
            return false;
        }
        // The whole line must match, so a server announcing any other protocol number is turned
        // down before a request is sent.
        if (greeting != "sentrel 1") {
            std::cerr << "sentrel: " << path << " does not speak this command's protocol (sentrel 1)\n";
            return false;
        }
        return true;
    }

    ~session() {
        // The descriptor is still -1 if open() was never called or its path did not fit. After a
        // failed connect it is open and is closed here too.
        if (fd >= 0) ::close(fd);
    }

    // Sends one request and reads its reply's lines; false with the reason on
    // standard error.
    bool ask(const std::string& request, std::vector<std::string>& reply) {
        const std::string text = request + "\n";
        for (std::size_t sent = 0; sent < text.size();) {
            // send may accept only part of the text, so the loop continues from what was sent.
            // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
            // SIGPIPE would end the process before lost() could explain.
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return lost();
            sent += static_cast<std::size_t>(n);
        }
        std::string head;
        if (!line(head)) return lost();
        // A good reply starts with "ok " and the number of lines that follow: after "ok 2" exactly
        // two more are read. Any other head is shown to the user as the service's answer.
        if (head.rfind("ok ", 0) != 0) {
            std::cerr << "sentrel: the service answered: " << head << "\n";
            return false;
        }
        const unsigned long count = std::strtoul(head.c_str() + 3, nullptr, 10);
        reply.clear();
        // Reading exactly the announced number leaves the stream at the start of the next reply,
        // which lets ask_in_lines() send several requests over one connection.
        for (unsigned long i = 0; i < count; ++i) {
            std::string l;
            if (!line(l)) return lost();
            reply.push_back(std::move(l));
        }
        return true;
    }

private:
    // Returns false so that a caller can report and give up in one statement.
    static bool lost() {
        std::cerr << "sentrel: the service closed the connection before it answered\n";
        return false;
    }

    // Takes a line from the bytes already held and reads more only when they contain no complete
    // one. If "ok 1" and its line arrive together, the first call returns "ok 1" and the second
    // returns the other without touching the socket. Text without a line end when the connection
    // closes is not returned.
    bool line(std::string& out) {
        for (;;) {
            const auto eol = buffered.find('\n');
            if (eol != std::string::npos) {
                out = buffered.substr(0, eol);
                buffered.erase(0, eol + 1);
                return true;
            }
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffered.append(buf, static_cast<std::size_t>(n));
        }
    }

    int fd = -1;
    // Bytes received but not yet returned by line(); they must outlive the call, since one recv
    // can bring the start of the next line.
    std::string buffered;
};

// Text that may go into a request: no whitespace, no control bytes, so that
// one argument is one word of one line; short.
bool one_word(const std::string& s) {
    // No address or network comes near 100 bytes: a request stays well under the server's 4096.
    return !s.empty() && s.size() <= 100 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > ' ' && c != 0x7f; });
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // The escape is six characters long, and its terminating zero makes seven.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A decimal number of the server's; 0 for anything else.
long long number(const std::string& s) {
    return std::strtoll(s.c_str(), nullptr, 10);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(s);
    // getline yields no empty last part: "a,b," split at commas gives two parts, and an empty
    // string gives none. Empty parts in the middle are kept.
    for (std::string p; std::getline(in, p, sep);) parts.push_back(p);
    return parts;
}

// The entries of a published list: one a line; blank lines, # comments and
// whatever follows the first whitespace, ';' or '#' are not part of it.
bool list_entries(const std::string& path, std::vector<std::string>& entries) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) {
            std::cerr << "sentrel: cannot read " << path << ": " << std::strerror(errno) << "\n";
            return false;
        }
        in = &file;
    }
    for (std::string l; std::getline(*in, l);) {
        // Counting the carriage return as blank lets lists with Windows line ends work: none
        // sticks to an entry, and a line holding nothing else is skipped.
        const auto start = l.find_first_not_of(" \t\r");
        if (start == std::string::npos) continue;
        const auto end = l.find_first_of(" \t\r;#", start);
        const std::string entry = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!entry.empty()) entries.push_back(entry);
    }
    return true;
}

// Sends `verb` with the words in requests under the server's line limit;
// the reply lines of all of them.
bool ask_in_lines(session& s, const std::string& verb, const std::vector<std::string>& words,
                  std::vector<std::string>& replies) {
    constexpr std::size_t budget = 4000;
    for (std::size_t i = 0; i < words.size();) {
        std::string request = verb;
        // The first word is taken whatever its length, so every round makes progress and the outer
        // loop ends. Later words need room for a space too: at 3990 bytes a word of 8 still fits,
        // making 3999, while one of 9 starts the next request.
        for (; i < words.size() &&
               (request.size() == verb.size() || request.size() + 1 + words[i].size() < budget);
             ++i) {
            request += ' ' + words[i];
        }
        std::vector<std::string> part;
        // The first failure ends the run, and words meant for later requests are not sent.
        if (!s.ask(request, part)) return false;
        replies.insert(replies.end(), part.begin(), part.end());
    }
    return true;
}

// "banned A", "refused A WHY", "lifted A", "not-banned A", "kept A": the
// word, the address, what follows.
void parse_outcome(const std::string& l, std::string& word, std::string& address, std::string& rest) {
    const auto a = l.find(' ');
    word = l.substr(0, a);
    const auto b = a == std::string::npos ? a : l.find(' ', a + 1);
    address = a == std::string::npos ? "" : l.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    rest = b == std::string::npos ? "" : l.substr(b + 1);
}

int ban(const std::string& socket, const std::vector<std::string>& args) {
    std::vector<std::string> entries;
    const bool from_file = !args.empty() && args[0] == "--from";
    if (from_file) {
        if (args.size() != 2) return usage_of("ban");
        // The list is read in full before the socket is opened, so a file that cannot be read
        // leaves the service untouched.
        if (!list_entries(args[1], entries)) return 2;
    } else {
        if (args.empty()) return usage_of("ban");
        entries = args;
    }
    std::size_t banned = 0;
    std::size_t refused = 0;
    std::vector<std::string> words;
    for (const auto& e : entries) {
        if (one_word(e)) {
            words.push_back(e);
        } else {
            // Never sent: it could be read as more than one word.
            std::cout << "refused " << e << ": not an address\n";
            // Counted together with the service's own refusals, so a single malformed entry is
            // enough for exit status 1 even if all others are banned.
            ++refused;
        }
    }
    session s;
    // With no words to send, the session stays closed, and ask_in_lines() returns true without
    // using it. An empty list therefore prints zero counts and exits 0 even if no service is
    // running.
    if (!words.empty() && !s.open(socket)) return 2;
    std::vector<std::string> replies;
    if (!ask_in_lines(s, "ban", words, replies)) return 2;
    for (const auto& l : replies) {
        std::string word;
        std::string address;
        std::string rest;
        parse_outcome(l, word, address, rest);
        // Any outcome word other than "banned" counts as a refusal, so an unexpected answer cannot
        // pass for success.
        if (word == "banned") {
            ++banned;
            if (!from_file) std::cout << "banned " << address << "\n";
        } else {
            ++refused;
            std::cout << "refused " << address << ": " << rest << "\n";
        }
    }
    if (from_file) std::cout << "banned: " << banned << ", refused: " << refused << "\n";
    return refused == 0 ? 0 : 1;
}

int lift(const std::string& socket, const std::vector<std::string>& args) {
    if (args.empty()) return usage_of("lift");
    bool all = true;
    std::vector<std::string> words;
    for (const auto& a : args) {
        if (one_word(a)) {
            words.push_back(a);
        } else {
            // Such text is never sent, for the same reason as in ban(), and is reported as the
            // service would report an address it does not hold.
            std::cout << "not banned " << a << "\n";
            all = false;
        }
    }
    session s;
    // As in ban(), no connection is made when no argument can be sent; the exit status is then 1
    // because `all` is already false.
    if (!words.empty() && !s.open(socket)) return 2;
    std::vector<std::string> replies;
    if (!ask_in_lines(s, "lift", words, replies)) return 2;
    for (const auto& l : replies) {
        std::string word;
        std::string address;
        std::string rest;
        parse_outcome(l, word, address, rest);
        if (word == "lifted") {
            std::cout << "lifted " << address << "\n";
        } else if (word == "kept") {
            // The ban is still in force for now, so this counts against the exit status just as an
            // address that was not banned does.
            std::cout << "kept " << address << ": the firewall kept the rule; the ban ends at its time\n";
            all = false;
        } else {
            std::cout << "not banned " << address << "\n";
            all = false;
        }
    }
    return all ? 0 : 1;
}

int live_list(const std::string& socket, bool json, bool terminal) {
    session s;
    std::vector<std::string> replies;
    if (!s.open(socket) || !s.ask("list", replies)) return 2;
    rows table;
    std::string doc = "{\"bans\": [";
    for (const auto& reply : replies) {
        const auto f = split(reply, '\t');
        // A reply line needs exactly an address and two times; any other shape is passed over,
        // which makes the indexing below valid.
        if (f.size() != 3) continue;
        const long long at = number(f[1]);
        const long long ends = number(f[2]);
        if (json) {
            // The document ends in '[' only before its first entry and in '}' after each one, so
            // its last character tells whether a comma is due. An empty list comes out as {"bans":
            // []}.
            doc += std::string(doc.back() == '[' ? "" : ", ") + "{\"address\": " + json_string(f[0]) +
                   ", \"banned_at\": " + std::to_string(at) + ", \"ends_at\": " + std::to_string(ends) + "}";
        } else if (terminal) {
            table.push_back({f[0], utc(at), utc(ends)});
        } else {
            // On a pipe the service's own fields are passed on unchanged, with no conversion of
            // the times.
            table.push_back(f);
        }
    }
    if (json) {
        std::cout << doc << "]}\n";
    } else {
        print({"ADDRESS", "BANNED (UTC)", "ENDS (UTC)"}, table, terminal);
    }
    return 0;
}

int status(const std::string& socket, bool json) {
    session s;
    std::vector<std::string> replies;
    if (!s.open(socket) || !s.ask("status", replies)) return 2;
    std::map<std::string, std::string> v;
    // Keeps the keys in the order the service sent them, which the JSON output follows; the map
    // alone would sort them.
    std::vector<std::string> keys;
    for (const auto& l : replies) {
        const auto tab = l.find('\t');
        if (tab == std::string::npos) continue;
        keys.push_back(l.substr(0, tab));
        v[keys.back()] = l.substr(tab + 1);
    }
    if (json) {
        // Numbers stay numbers; every other value is a string.
        std::string doc = "{";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string& value = v[keys[i]];
            // A number here is digits only and at most 18 of them, which always fits a signed
            // 64-bit integer. Longer runs of digits, signed values and the empty string are
            // written as strings.
            const bool numeric = !value.empty() &&
                                 value.find_first_not_of("0123456789") == std::string::npos &&
                                 value.size() < 19;
            doc += std::string(i ? ", " : "") + json_string(keys[i]) + ": " +
                   (numeric ? value : json_string(value));
        }
        std::cout << doc << "}\n";
        return 0;
    }
    std::string fleet = v["fleet"];
    // The start time is shown only if the service sent one. Testing with count() matters, as
    // reading a missing key through [] yields an empty string, which number() would turn into a
    // date in 1970.
    if (fleet != "off" && v.count("fleet_since") != 0) {
        fleet += " since " + utc(number(v["fleet_since"])) + " UTC";
    }
    // A key the service did not send prints as an empty value, except the uptime, which then reads
    // "0s".
    std::cout << "firewall:        " << v["firewall"] << " " << v["firewall_path"] << "\n"
              << "active bans:     " << v["active_bans"] << "\n"
              << "failure records: " << v["failure_records"] << "\n"
              << "white list:      " << v["white_list"] << " entries\n"
              << "store:           " << v["store"] << "\n"
              << "fleet:           " << fleet << "\n"
              << "uptime:          " << age(number(v["uptime_seconds"])) << "\n"
              << "version:         " << v["version"] << "\n";
    return 0;
}

int metrics(const std::string& socket) {
    session s;
    std::vector<std::string> replies;
    if (!s.open(socket) || !s.ask("metrics", replies)) return 2;
    for (const auto& l : replies) std::cout << l << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions from anywhere below end as a message and exit status 2, the one for "cannot
    // tell", and not as an abort.
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        // Depends on standard output alone: redirecting it selects the tab-separated form even
        // when the command is typed at a terminal.
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        std::string socket = default_socket;
        // The option is recognised only before the command, in either spelling, and the last one
        // wins if it is repeated. A word that merely starts like it, or a --socket with nothing
        // after it, leads to the usage text.
        while (!args.empty() && args[0].rfind("--socket", 0) == 0) {
            if (args[0] == "--socket" && args.size() >= 2) {
                socket = args[1];
                args.erase(args.begin(), args.begin() + 2);
            } else if (args[0].rfind("--socket=", 0) == 0) {
                // 9 is the length of "--socket=".
                socket = args[0].substr(9);
                args.erase(args.begin());
            } else {
                return usage();
            }
        }
        if (args.empty()) return usage();
        const std::string command = args[0];
        args.erase(args.begin());
        if (command == "--help" || command == "-h" || command == "help") {
            if (!args.empty() && help_of.count(args[0]) != 0) {
                std::cout << help_of.at(args[0]);
            } else {
                std::cout << usage_text;
            }
            return 0;
        }
        // From here on the command is known to have a help text, so the at() calls below cannot
        // throw. A new command needs both an entry in help_of and a branch below; with the entry
        // alone it would be run as check.
        if (help_of.count(command) == 0) return usage();
        // A request for help anywhere among the arguments wins over the command itself, so nothing
        // is banned or lifted by asking.
        for (const auto& a : args) {
            if (a == "--help" || a == "-h") {
                std::cout << help_of.at(command);
                return 0;
            }
        }
        if (command == "ban") return ban(socket, args);
        if (command == "lift") return lift(socket, args);
        if (command == "list") {
            if (args.empty()) return live_list(socket, false, terminal);
            if (args.size() == 1 && args[0] == "--json") return live_list(socket, true, terminal);
            // A word starting with two dashes is taken for a mistyped option, not for a store; a
            // file so named can be given as ./--name.
            if (args.size() == 1 && args[0].rfind("--", 0) != 0) return list(args[0], terminal);
            return usage_of("list");
        }
        if (command == "status") {
            if (args.empty()) return status(socket, false);
            if (args.size() == 1 && args[0] == "--json") return status(socket, true);
            return usage_of("status");
        }
        if (command == "metrics") return args.empty() ? metrics(socket) : usage_of("metrics");
        // check
        std::string firewall;
        if (!args.empty() && args[0].rfind("--firewall", 0) == 0) {
            if (args[0] == "--firewall" && args.size() >= 2) {
                firewall = args[1];
                args.erase(args.begin(), args.begin() + 2);
            } else if (args[0].rfind("--firewall=", 0) == 0) {
                // 11 is the length of "--firewall=".
                firewall = args[0].substr(11);
                args.erase(args.begin());
            }
            // This also catches --firewall without a value and words that only begin like it:
            // neither branch above sets the name, and an empty one fails here.
            if (firewall != "ufw" && firewall != "nft") return usage_of("check");
        }
        if (args.empty()) return usage_of("check");
        // An empty name is passed on when the option was absent and leaves the choice of firewall
        // to check().
        return check(args, firewall, terminal);
    } catch (const std::exception& e) {
        std::cerr << "sentrel: " << e.what() << "\n";
        return 2;
    }
}
