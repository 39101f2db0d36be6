// sentrel - what an operator asks of a registry's store: the bans it lists,
// and where it and the firewall disagree.
//
//   sentrel list STORE          each ban with its age
//   sentrel check STORE...      stored bans without a deny rule, and deny
//                               rules from an address or network to anywhere
//                               that no store lists (`sudo ufw status`)
//
// A terminal gets a table; a pipe one tab-separated line per entry. Exit
// status: 0 when all agree (or for a listing), 1 when check found a
// difference, 2 when it cannot tell (a store that cannot be read, ufw not
// answering or inactive, a usage error).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "address.h"
#include "store.h"

namespace {

using rows = std::vector<std::vector<std::string>>;

constexpr const char* usage_text =
    "usage: sentrel list STORE\n"
    "       sentrel check STORE...\n"
    "list: each ban of the store with its age. check: the store against the\n"
    "firewall (sudo ufw status); exit 0 when they agree, 1 when they do not,\n"
    "2 when it cannot tell. Reads only; changes nothing.\n";

int usage() {
    std::cerr << usage_text;
    return 2;
}

// The bans of a store, or false with the reason on standard error.
bool read_bans(const std::string& path, std::vector<orvane::_ban>& bans) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "sentrel: cannot read " << path << "\n";
        return false;
    }
    try {
        orvane::detail::read_store(in, [&](std::string&& address, std::int64_t at) {
            bans.push_back(orvane::_ban{std::move(address), at});
        });
    } catch (const std::exception&) {
        std::cerr << "sentrel: " << path << " is not a store: a line has no time of ban\n";
        return false;
    }
    return true;
}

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
    if (!terminal) {
        for (const auto& row : table) {
            for (std::size_t i = 0; i < row.size(); ++i) std::cout << (i ? "\t" : "") << row[i];
            std::cout << '\n';
        }
        return;
    }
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
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    rows table;
    for (const auto& b : bans) {
        if (terminal) {
            table.push_back({b.address, utc(b.banned_at), age(now - b.banned_at)});
        } else {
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
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "sentrel: sudo ufw status failed\n";
        return false;
    }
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
    static const std::regex rule(
        R"(^(\[ *[0-9]+\] *)?(.*?) {2,}(ALLOW|DENY|REJECT|LIMIT)( (IN|OUT|FWD))? +(.*?)\s*$)");
    std::vector<std::string> sources;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, rule)) continue;
        const std::string to = m[2];
        const std::string action = m[3];
        const std::string direction = m[5];
        std::string from = m[6];
        from = from.substr(0, from.find(" #"));  // a rule's comment
        from = from.substr(0, from.find_last_not_of(' ') + 1);
        if (action != "DENY" || (!direction.empty() && direction != "IN")) continue;
        if (to != "Anywhere" && to != "Anywhere (v6)") continue;
        if (orvane::detail::parse_network(from)) sources.push_back(from);
    }
    return sources;
}

int check(const std::vector<std::string>& paths, bool terminal) {
    // Keyed by the network's canonical text: ufw lists "fd86::2" for a ban of
    // "FD86:0::2", and a mapped IPv4 address means the IPv4 one.
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> ruled;
    for (const auto& path : paths) {
        std::vector<orvane::_ban> bans;
        if (!read_bans(path, bans)) return 2;
        for (const auto& b : bans) {
            const auto net = orvane::detail::parse_network(b.address);
            stored.emplace(net ? orvane::detail::to_text(*net) : b.address, b.address);
        }
    }
    std::string status;
    if (!firewall_status(status)) return 2;
    for (const auto& from : deny_sources(status)) {
        ruled.emplace(orvane::detail::to_text(*orvane::detail::parse_network(from)), from);
    }
    rows table;
    for (const auto& [key, text] : stored) {
        if (ruled.count(key) == 0) table.push_back({terminal ? "no rule" : "no-rule", text});
    }
    for (const auto& [key, text] : ruled) {
        if (stored.count(key) == 0) table.push_back({terminal ? "not stored" : "not-stored", text});
    }
    if (table.empty()) {
        if (terminal) std::cout << "store and firewall agree: " << stored.size() << " bans\n";
        return 0;
    }
    print({"DIFFERENCE", "ADDRESS"}, table, terminal);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            std::cout << usage_text;
            return 0;
        }
        if (args.size() == 2 && args[0] == "list") return list(args[1], terminal);
        if (args.size() >= 2 && args[0] == "check") return check({args.begin() + 1, args.end()}, terminal);
        return usage();
    } catch (const std::exception& e) {
        std::cerr << "sentrel: " << e.what() << "\n";
        return 2;
    }
}
