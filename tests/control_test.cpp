// The control socket of a running registry, over the fake firewall: the
// `sentrel` command against it, and hostile clients. On the real clock: the
// socket's bounds are the kernel's poll timeouts.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sentrel/sentrel.h"
#include "support.h"

namespace {

using namespace testing_support;

// What one run of the command left behind. `status` is the exit code, or -1 when the pipe could
// not be opened or the command was ended by a signal, so that no expected code can match it.
struct result {
    int status;
    std::string out;
    std::string err;
};

// Runs the command; standard output and standard error apart.
result run(const std::string& args) {
    // `popen` reads standard output alone, so standard error goes through a file. `mkstemp`
    // creates it under a unique name, and its descriptor is closed at once because the shell opens
    // the path itself.
    char err_path[] = "/tmp/sentrel-cli-err.XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    ::close(err_fd);
    // `args` is pasted into a shell line: quotes in it work as they do at a prompt, which lets a
    // test put a space or a line feed inside one argument.
    FILE* pipe = ::popen((std::string(SENTREL_CLI) + " " + args + " 2>" + err_path).c_str(), "r");
    result r{-1, "", ""};
    if (pipe != nullptr) {
        char buf[4096];
        // Reads to the end of the output before `pclose`, which waits for the command; a reply
        // larger than the pipe's buffer would otherwise leave both sides waiting.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.err = read_file(err_path);
    ::unlink(err_path);
    return r;
}

// A final line feed adds no empty line: "a\nb\n" gives two lines, and empty text gives none. A
// blank line in the middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// ---- A JSON reader: just enough to prove a document well-formed and look into it.
struct json {
    // `kind` says which member below holds the value. A boolean is recorded as a kind without its
    // value, and an object's members are held sorted by key, not in the order written.
    enum class type { null, boolean, number, string, array, object } kind = type::null;
    double number = 0;
    std::string text;
    std::vector<json> items;
    std::map<std::string, json> fields;
};

// A recursive descent over `s`, with `i` as the next unread byte. `value` calls itself for array
// items and object members; what breaks the grammar throws, and in a test the exception counts as
// a failure.
class json_parser {
public:
    explicit json_parser(const std::string& s) : s(s) {}
    // Throws std::runtime_error unless `s` is exactly one JSON value.
    json document() {
        json v = value();
        space();
        // `value` stops after the first complete value, so "{} {}" or stray output behind the
        // document is caught here.
        if (i != s.size()) throw std::runtime_error("trailing text at " + std::to_string(i));
        return v;
    }

private:
    void space() {
        while (i < s.size() && std::strchr(" \t\r\n", s[i]) != nullptr) ++i;
    }
    // Skips white space, then shows the next byte without consuming it. It throws at the end of
    // the text, so callers may use the result without a bounds check of their own.
    char peek() {
        space();
        if (i >= s.size()) throw std::runtime_error("unexpected end");
        return s[i];
    }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(i));
        ++i;
    }
    std::string string() {
        expect('"');
        std::string out;
        while (i < s.size() && s[i] != '"') {
            // Through `unsigned char`, because a plain `char` may be signed: a UTF-8 byte such as
            // 0xC3 would then be negative and pass for a control character in the next line.
            const auto c = static_cast<unsigned char>(s[i++]);
            if (c < 0x20) throw std::runtime_error("raw control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i >= s.size()) break;
            const char e = s[i++];
            if (e == 'u') {
                if (i + 4 > s.size()) throw std::runtime_error("short \\u");
                out += static_cast<char>(std::stoi(s.substr(i, 4), nullptr, 16));
                i += 4;
            } else if (std::strchr("\"\\/bfnrt", e) != nullptr) {
                // Keeps the letter after the backslash instead of the character it stands for:
                // enough to show that the escape is a legal one.
                out += e;
            } else {
                throw std::runtime_error("bad escape");
            }
        }
        // The loop ends at a quote or at the end of the text. In the second case `expect` throws
        // "unexpected end", so an unterminated string is refused.
        expect('"');
        return out;
    }
    json value() {
        json v;
        const char c = peek();
        if (c == '{') {
            v.kind = json::type::object;
            ++i;
            // The empty object is settled before the loop, which requires a key. After a comma the
            // loop asks for a key again, so {"a":1,} throws. The comma operator steps over the
            // brace before `v` is returned.
            if (peek() == '}') return ++i, v;
            for (;;) {
                const std::string key = string();
                expect(':');
                // A key that occurs twice keeps its last value.
                v.fields[key] = value();
                if (peek() == '}') return ++i, v;
                expect(',');
            }
        }
        if (c == '[') {
            v.kind = json::type::array;
            ++i;
            if (peek() == ']') return ++i, v;
            for (;;) {
                // Recursion handles nesting. After a comma another value is required, so [1,]
                // fails with "no value".
                v.items.push_back(value());
                if (peek() == ']') return ++i, v;
                expect(',');
            }
        }
        if (c == '"') {
            v.kind = json::type::string;
            v.text = string();
            return v;
        }
        // JSON's number grammar, which is narrower than what `stod` takes: no leading plus or
        // zeros. For 007 it matches just the first 0, and the 07 left over then fails as trailing
        // text or a missing comma.
        static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
        std::smatch m;
        const std::string rest = s.substr(i);
        // `match_continuous` ties the match to the start of `rest`; without it a number further on
        // in the text would be found and `i` would advance by the wrong amount.
        if (std::regex_search(rest, m, number, std::regex_constants::match_continuous)) {
            v.kind = json::type::number;
            v.number = std::stod(m.str());
            i += m.length();
            return v;
        }
        for (const char* word : {"true", "false", "null"}) {
            if (rest.rfind(word, 0) == 0) {
                v.kind = *word == 'n' ? json::type::null : json::type::boolean;
                i += std::strlen(word);
                return v;
            }
        }
        throw std::runtime_error("no value at " + std::to_string(i));
    }
    // A reference, not a copy: the text must outlive the parser. The tests pass a temporary and
    // call `document` in the same full expression, at the end of which that temporary is
    // destroyed.
    const std::string& s;
    std::size_t i = 0;
};

// ---- The text exposition format 0.0.4: every line checked against its
// grammar, each family's TYPE before its samples, histograms cumulative.
struct exposition {
    // Labels are part of the key, so each reason or bucket bound is an entry of its own, looked up
    // by the exact text the registry wrote.
    std::map<std::string, double> samples;  // "name{labels}" as written -> value
    std::map<std::string, std::string> types;
};

// Two passes over the same lines: the first checks syntax and fills the maps, the second checks
// the duration histogram in the order written, which the sorted map no longer shows. A violation
// throws, so a returned result has passed both.
exposition parse_exposition(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
    static const std::regex type(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    // Groups: 1 is the metric's name, 2 the braces with their labels, 7 the value and 8 an
    // optional timestamp. Changing the parentheses shifts the 7 that is read below.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")*\})? ([-+]?[0-9.eE+-]+|[-+]Inf|NaN)( -?[0-9]+)?)");
    exposition e;
    if (text.empty() || text.back() != '\n')
        throw std::runtime_error("the exposition must end with a line feed");
    for (const auto& line : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, help)) continue;
        if (std::regex_match(line, m, type)) {
            if (e.types.count(m[1]) != 0) throw std::runtime_error("second TYPE for " + m[1].str());
            e.types[m[1]] = m[2];
            continue;
        }
        if (!std::regex_match(line, m, sample)) throw std::runtime_error("not exposition syntax: " + line);
        std::string family = m[1];
        // A histogram's samples carry suffixes that its TYPE line lacks. With
        // sentrel_command_duration_seconds declared, the name ending in _bucket is cut back to it.
        // A name that is itself declared is left whole, even if it ends in _count.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (e.types.count(family) == 0 && family.size() > s.size() &&
                family.compare(family.size() - s.size(), s.size(), s) == 0) {
                family.resize(family.size() - s.size());
            }
        }
        if (e.types.count(family) == 0) throw std::runtime_error("sample before its TYPE: " + line);
        const std::string value = m[7];
        // Cut at the last space and not the first, since a quoted label value may contain spaces.
        const std::size_t at = line.rfind(' ');
        const std::string key = line.substr(0, at);
        if (e.samples.count(key) != 0) throw std::runtime_error("repeated sample: " + line);
        e.samples[key] = value == "+Inf" ? INFINITY : std::stod(value);
    }
    // Buckets, in the order written, only grow, and the last is the count.
    double previous = 0;
    for (const auto& line : lines_of(text)) {
        if (line.rfind("sentrel_command_duration_seconds_bucket", 0) != 0) continue;
        // The number after the last space is the bucket's running count. Counts of 2, 5, 5 pass;
        // 2, 5, 4 throws at the third.
        const double v = std::stod(line.substr(line.rfind(' ') + 1));
        if (v < previous) throw std::runtime_error("a bucket below the one before: " + line);
        previous = v;
    }
    // `previous` now holds the last bucket. If the count sample is absent, `at` throws; if no
    // bucket was written, `previous` is still 0 and a count above 0 is refused.
    if (previous != e.samples.at("sentrel_command_duration_seconds_count")) {
        throw std::runtime_error("the +Inf bucket is not the count");
    }
    return e;
}

// A connection of the test's own: what a hostile client does.
class raw_client {
public:
    // The structure starts zeroed and `strncpy` stops one byte short of its end, so the path stays
    // terminated. A failed connection does not throw: it shows in `connected`, which a test may
    // expect to be false.
    explicit raw_client(const std::string& path, bool nonblocking = false) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        // On a non-blocking Unix socket, EAGAIN means that the listener's queue is full. That
        // counts as connected here, although such a client is still without a connection.
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ||
                    (nonblocking && errno == EAGAIN);
    }
    ~raw_client() { ::close(fd); }
    // The destructor closes `fd`; a copy would close the same descriptor a second time, perhaps
    // after its number had been given to something else.
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    void send(const std::string& text) const {
        for (std::size_t sent = 0; sent < text.size();) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end
            // the whole test program. The loop carries on after a partial write.
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may have closed: that is its right
            sent += static_cast<std::size_t>(n);
        }
    }
    // Everything until the server closes, or `seconds` pass.
    std::string until_closed(int seconds) const {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The marker makes a timeout visible: a test that compares the whole reply fails
            // instead of taking a connection still open for a closed one.
            if (left.count() <= 0) return out + "<still open>";
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted `poll` goes back to the deadline check, so the total
            // wait stays bounded by `end` and not by the number of wake-ups.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            // A reset counts as closed just as an orderly end does: a server that drops a client
            // with unread input may cause either.
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the server has spoken (its greeting) within `ms`.
    bool greeted(int ms) const {
        pollfd p{fd, POLLIN, 0};
        char c;
        // A closed connection also wakes `poll`, hence the read of one byte. MSG_PEEK leaves that
        // byte in place, so the same client can be asked again and its greeting is still there for
        // `until_closed`.
        return ::poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

    int fd;
    bool connected;
};

class control : public ::testing::Test {
protected:
    // Others may pass through the directory, which the clients running as nobody need to reach the
    // socket, but may not write to it, since a registry refuses a directory that others can write.
    void SetUp() override { ::chmod(dir.path().c_str(), 0755); }

    // The first 10 is the length of a ban in minutes, seen as 600 seconds in `list`; the 3 is the
    // number of failures that bans an address. The caller owns the registry, and resetting the
    // pointer ends it and removes its socket.
    std::unique_ptr<orvane::sentrel> start(const std::string& store_name = "bans.db") {
        orvane::sentrel::options opts;
        opts.control = socket;
        return std::make_unique<orvane::sentrel>(10, 10, 3, dir.path(store_name), opts);
    }
    result cli(const std::string& args) { return run("--socket " + socket + " " + args); }
    // Runs the command anew, so the value is current and the whole exposition is checked along the
    // way. An absent sample gives -1, which no test expects.
    double metric(const std::string& key) {
        const auto e = parse_exposition(cli("metrics").out);
        const auto it = e.samples.find(key);
        return it == e.samples.end() ? -1 : it->second;
    }

    temp_dir dir;
    // Built from `dir`, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    std::string socket = dir.path("ctl.sock");
};

TEST_F(control, every_command_against_a_running_registry) {
    auto registry = start();
    registry->add_white_list("10.9.0.0/16");
    // Two good addresses and two bad ones in one request: the bad ones make the exit status 1
    // without holding back the others.
    const auto banned = cli("ban 10.0.0.1 2001:db8::1 10.9.0.5 not-an-ip");
    EXPECT_EQ(banned.status, 1) << banned.err;
    EXPECT_EQ(lines_of(banned.out), (std::vector<std::string>{"banned 10.0.0.1", "banned 2001:db8::1",
                                                              "refused 10.9.0.5: white-listed",
                                                              "refused not-an-ip: not an address"}));
    EXPECT_TRUE(registry->is_banned("10.0.0.1"));
    EXPECT_EQ(cli("ban 10.0.0.2").status, 0);
    EXPECT_EQ(cli("ban 10.0.0.2").out, "banned 10.0.0.2\n");  // already banned is banned

    const auto lifted = cli("lift 10.0.0.2 10.0.0.77");
    EXPECT_EQ(lifted.status, 1);
    EXPECT_EQ(lifted.out, "lifted 10.0.0.2\nnot banned 10.0.0.77\n");
    EXPECT_FALSE(registry->is_banned("10.0.0.2"));
    EXPECT_EQ(cli("lift 10.0.0.1").status, 0);
    EXPECT_EQ(cli("ban 10.0.0.1").status, 0);

    // On a pipe: address, banned at, ends at; each ban its own length.
    const auto listed = cli("list");
    ASSERT_EQ(listed.status, 0);
    const auto rows = lines_of(listed.out);
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    for (const auto& row : rows) {
        long long at = 0, ends = 0;
        char address[64];
        // The width 63 leaves room for the terminator in the 64 bytes of `address`.
        ASSERT_EQ(std::sscanf(row.c_str(), "%63[^\t]\t%lld\t%lld", address, &at, &ends), 3) << row;
        EXPECT_EQ(ends - at, 600);
        EXPECT_NEAR(static_cast<double>(at), static_cast<double>(std::time(nullptr)), 600);
    }
    EXPECT_EQ(rows[0].rfind("2001:db8::1\t", 0), 0u);
    EXPECT_EQ(rows[1].rfind("10.0.0.1\t", 0), 0u);

    const json bans = json_parser(cli("list --json").out).document();
    ASSERT_EQ(bans.fields.at("bans").items.size(), 2u);
    const json& first = bans.fields.at("bans").items[0];
    EXPECT_EQ(first.fields.at("address").text, "2001:db8::1");
    EXPECT_EQ(first.fields.at("ends_at").number - first.fields.at("banned_at").number, 600);

    const json status = json_parser(cli("status --json").out).document();
    EXPECT_EQ(status.fields.at("firewall").text, "ufw");
    EXPECT_EQ(status.fields.at("firewall_path").text, "through sudo");
    EXPECT_EQ(status.fields.at("active_bans").number, 2);
    EXPECT_EQ(status.fields.at("white_list").number, 1);
    EXPECT_EQ(status.fields.at("fleet").text, "off");
    EXPECT_EQ(status.fields.at("store").text, dir.path("bans.db"));
    EXPECT_EQ(status.fields.at("version").kind, json::type::string);
    const auto human = cli("status");
    EXPECT_NE(human.out.find("firewall:        ufw through sudo\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("fleet:           off\n"), std::string::npos) << human.out;

    // The counters moved with the calls.
    const auto e = parse_exposition(cli("metrics").out);
    EXPECT_EQ(e.types.at("sentrel_command_duration_seconds"), "histogram");
    EXPECT_EQ(e.samples.at("sentrel_active_bans"), 2);
    EXPECT_EQ(e.samples.at("sentrel_bans_total{reason=\"request\"}"), 4);
    EXPECT_EQ(e.samples.at("sentrel_lifts_total{reason=\"on_demand\"}"), 2);
    EXPECT_EQ(e.samples.at("sentrel_refused_total"), 2);
    EXPECT_EQ(e.samples.at("sentrel_command_failures_total"), 0);
    EXPECT_EQ(e.samples.at("sentrel_command_duration_seconds_count"), 6);  // four bans, two lifts
    EXPECT_EQ(e.samples.at("sentrel_command_duration_seconds_bucket{le=\"+Inf\"}"), 6);
    EXPECT_EQ(e.samples.at("sentrel_fleet_connected"), 0);
    registry->fail("10.0.0.50");
    EXPECT_EQ(metric("sentrel_failure_records"), 1);
}

TEST_F(control, failures_bans_and_refused_commands_are_counted_by_reason) {
    auto registry = start();
    for (int i = 0; i < 3; ++i) registry->fail("10.0.0.60");
    EXPECT_EQ(metric("sentrel_bans_total{reason=\"failures\"}"), 1);
    fake_firewall::answer("insert", "ERROR: refused\n");
    fake_firewall::answer("delete", "ERROR: refused\n");
    const auto r = cli("ban 10.0.0.61");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "refused 10.0.0.61: the firewall did not confirm it (see the service's log)\n");
    EXPECT_EQ(metric("sentrel_command_failures_total"), 1);
    const auto kept = cli("lift 10.0.0.60");
    EXPECT_EQ(kept.status, 1);
    // A lift the firewall does not confirm is reported as kept, unlike "not banned" for an address
    // that has no ban.
    EXPECT_EQ(kept.out.rfind("kept 10.0.0.60: ", 0), 0u) << kept.out;
}

TEST_F(control, ban_from_a_published_list) {
    auto registry = start();
    write_file(dir.path("list.txt"),
               "# a published list\n"
               "\n"
               "10.1.0.1\n"
               "  10.1.0.2 ; spam\n"
               "10.1.0.3\t2026-01-01 noted\n"
               "10.1.0.4;x\n"
               "not_an_address # junk\n");
    // Four addresses remain once comments, blank lines, leading spaces and what follows a space,
    // tab or semicolon are dropped. With a list, just the refused entries are named, and a total
    // replaces the "banned" lines.
    const auto r = cli("ban --from " + dir.path("list.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "refused not_an_address: not an address\nbanned: 4, refused: 1\n");
    for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"})
        EXPECT_TRUE(registry->is_banned(ip)) << ip;
    write_file(dir.path("good.txt"), "10.1.0.5\n");
    const auto good = cli("ban --from " + dir.path("good.txt"));
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "banned: 1, refused: 0\n");
    EXPECT_EQ(cli("ban --from " + dir.path("missing.txt")).status, 2);
    // One argument is one word of one request: never sent as two.
    const auto split = cli("ban '10.6.0.1 10.6.0.2' '10.6.0.4\nlift 10.1.0.1' 10.6.0.3");
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.out,
              "refused 10.6.0.1 10.6.0.2: not an address\nrefused 10.6.0.4\nlift 10.1.0.1: not an "
              "address\nbanned 10.6.0.3\n");
    EXPECT_FALSE(registry->is_banned("10.6.0.1"));
    EXPECT_TRUE(registry->is_banned("10.1.0.1"));
    // Nor one longer than any address, which would overflow a request line.
    const std::string huge(5000, '1');
    EXPECT_EQ(cli("ban " + huge + " 10.6.0.5").out,
              "refused " + huge + ": not an address\nbanned 10.6.0.5\n");
}

// What cannot be asked says why and how to mend it, and exits 2.
TEST_F(control, cannot_ask_or_bad_usage_exits_2) {
    struct call {
        std::string args;
        std::string err;  // a part of standard error
    };
    const std::vector<call> calls = {
        {"--socket " + dir.path("none.sock") + " status", "fix: start the service"},
        {"--socket " + dir.path("none.sock") + " ban 10.0.0.1", "cannot reach the service"},
        {"--socket", "usage:"},
        {"ban", "usage: sentrel [--socket PATH] ban"},
        {"lift", "usage: sentrel [--socket PATH] lift"},
        {"list --json extra", "usage:"},
        {"status --xml", "usage:"},
        {"metrics now", "usage:"},
        {"ban --from", "usage:"},
        {"check --firewall iptables x.db", "usage: sentrel check"},
        {"frobnicate", "usage:"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.args);
        // Through `run` and not `cli`, because several cases are about the --socket option itself.
        // No registry is started in this test.
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    for (const char* command : {"ban", "lift", "list", "status", "metrics", "check"}) {
        const auto r = run(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind("usage: sentrel ", 0), 0u) << r.out;
    }
    // Neither the bad calls nor the help texts got as far as a firewall command.
    EXPECT_TRUE(fake_firewall::calls().empty());
}

// Runs `body` in a child process as nobody (with `groups` as its groups);
// its exit status.
template <typename Body>
int as_nobody(const std::vector<gid_t>& groups, Body body) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return -1;
    // The child has just the calling thread; the registry's own threads go on in the parent, where
    // they answer what the child sends.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The first group becomes the primary one: {group} makes the socket's group the client's
        // own, while {nobody's group, group} leaves it supplementary.
        const gid_t primary = groups.empty() ? nobody->pw_gid : groups[0];
        // The user is changed last: after `setuid` the process is no longer root and could not set
        // its groups.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(primary) != 0 ||
            ::setuid(nobody->pw_uid) != 0) {
            std::_Exit(100);
        }
        // `_Exit` runs no destructors or exit handlers, so the child does not take down its copy
        // of the parent's registry or print the test framework's buffered output again.
        std::_Exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(control, another_user_is_refused_whatever_the_mode_and_a_group_member_is_not) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    auto registry = start();
    struct stat st;
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    const gid_t group = st.st_gid;
    // Codes for the parent: 10 not connected, 11 refused with exactly one line, 12 served, 13 a
    // different reply. They travel as an exit status because the child's memory is not shared.
    const auto speak = [&] {
        raw_client c(socket);
        if (!c.connected) return 10;  // the mode kept it out
        c.send("ban 10.2.0.1\nquit\n");
        const std::string reply = c.until_closed(30);
        if (reply.rfind("error refused: ", 0) == 0 && reply.find('\n') == reply.size() - 1) return 11;
        return reply.rfind("sentrel 1\nok 1\nbanned 10.2.0.1\n", 0) == 0 ? 12 : 13;
    };
    EXPECT_EQ(as_nobody({}, speak), 10);  // 0660: not even connected
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    // The mode now lets nobody connect, so the refusal comes from the registry. That is why the
    // counter below is 1: the first attempt ended before reaching it.
    EXPECT_EQ(as_nobody({}, speak), 11);
    EXPECT_EQ(metric("sentrel_control_refused_total"), 1);
    EXPECT_FALSE(registry->is_banned("10.2.0.1"));
    // A member of the socket's group, as a supplementary group or its own.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(as_nobody({nobody->pw_gid, group}, speak), 12);
    // Makes the next client's ban a new one again, not a repeat of the one already in force.
    ASSERT_TRUE(registry->lift("10.2.0.1"));
    EXPECT_EQ(as_nobody({group}, speak), 12);
}

TEST_F(control, hostile_clients_leave_the_registry_serving) {
    // A long list, loaded from the store: a few replies to `list` fill the
    // socket's buffer, so that a client that leaves meets a write in progress.
    std::vector<std::string> many;
    std::string lines;
    const long long now = std::time(nullptr);
    for (int i = 0; i < 5000; ++i) {
        many.push_back("10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        lines += store_line(many.back(), now);
    }
    write_file(dir.path("bans.db"), lines);
    auto registry = start();
    // Taken after the start, so the comparison at the end covers just what the clients and calls
    // below cause.
    const auto inserts = fake_firewall::count("ufw insert");

    {
        SCOPED_TRACE("a 1 MiB line");
        raw_client c(socket);
        // 256 times the line limit, without a line feed. The service may close before all of it is
        // sent, and `send` then returns quietly.
        c.send(std::string(1 << 20, 'b'));
        EXPECT_EQ(c.until_closed(30), "sentrel 1\nerror line longer than 4096 bytes\n");
    }
    {
        SCOPED_TRACE("random bytes");
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(19);
        std::string junk;
        for (int i = 0; i < 32768; ++i) junk += static_cast<char>(random() % 256);
        raw_client c(socket);
        c.send(junk + "\nquit\n");
        const std::string reply = c.until_closed(30);
        EXPECT_EQ(reply.find("ok 1"), std::string::npos);  // nothing done
        EXPECT_NE(reply.find("error "), std::string::npos);
    }
    {
        SCOPED_TRACE("closing mid-reply");
        for (int i = 0; i < 20; ++i) {
            raw_client c(socket);
            // The destructor closes right after this, with nothing read.
            c.send("list\nlist\nlist\n");
        }
    }
    {
        SCOPED_TRACE("a silent client is dropped after 5 s");
        raw_client c(socket);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.until_closed(60), "sentrel 1\n");
        // Half a second below the 5 s leaves room for timer differences, while still showing that
        // the client was not dropped at once.
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4500));
    }
    {
        SCOPED_TRACE("100 clients at once");
        std::vector<std::unique_ptr<raw_client>> crowd;
        // Non-blocking, since a connection to a full queue would otherwise hold up the test. The
        // vector keeps all 100 open while the registry is called below.
        for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<raw_client>(socket, true));
        EXPECT_TRUE(crowd[0]->greeted(10000));
        ::usleep(500 * 1000);  // time for more, were there no bound
        int greeted = 0;
        for (const auto& c : crowd) greeted += c->greeted(0) ? 1 : 0;
        EXPECT_GE(greeted, 1);
        // At most 16 clients are served at a time; the others have not been greeted.
        EXPECT_LE(greeted, 16);
        // The registry's callers never wait for them.
        EXPECT_TRUE(registry->ban("10.4.0.1"));
        EXPECT_TRUE(registry->fail("10.4.0.2"));
        EXPECT_TRUE(registry->is_banned("10.4.0.1"));
    }
    // Still serving, and nothing banned but what was asked.
    const auto r = cli("list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), many.size() + 1);
    EXPECT_EQ(fake_firewall::count("ufw insert"), inserts + 1);
    EXPECT_EQ(registry->active_bans().size(), many.size() + 1);
}

TEST_F(control, what_is_at_the_path_decides) {
    auto first = start();
    // Live: a second registry on the same socket is refused.
    try {
        // Its own store, so that the socket is the one thing the two registries have in common.
        auto second = start("other.db");
        ADD_FAILURE() << "a second registry took a live socket";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(socket), std::string::npos) << e.what();
    }
    // The refused attempt must not have removed or replaced the socket of the first registry.
    EXPECT_EQ(cli("status").status, 0);
    first.reset();
    EXPECT_FALSE(file_exists(socket));  // removed at the end

    // The symlink case points here; reading "keep" back shows that the start neither wrote through
    // the link nor replaced its target.
    write_file(dir.path("target"), "keep");
    struct thing {
        const char* name;
        // Returns void, as the ASSERT macros inside these functions require.
        std::function<void()> make;
    };
    const std::vector<thing> things = {
        {"a regular file", [&] { write_file(socket, "keep"); }},
        {"a symlink", [&] { ASSERT_EQ(::symlink(dir.path("target").c_str(), socket.c_str()), 0); }},
        {"a directory", [&] { ASSERT_EQ(::mkdir(socket.c_str(), 0755), 0); }},
    };
    for (const auto& t : things) {
        SCOPED_TRACE(t.name);
        t.make();
        try {
            auto registry = start();
            ADD_FAILURE() << "started over " << t.name;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(socket), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(dir.path("target")), "keep");
        // Clears the path for the next case, whichever kind of thing is there; for the symlink it
        // removes the link and not the target.
        std::system(("rm -rf " + socket).c_str());
    }
    // A directory others may write is no place for it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    EXPECT_THROW(start(), std::system_error);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
}

TEST_F(control, a_killed_registry_leaves_a_socket_the_next_one_replaces) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            auto registry = start();
            // Holds the registry until SIGKILL, which lets no destructor run, so the socket stays
            // behind.
            for (;;) ::pause();
        } catch (...) {
        }
        // Reached when the start threw. Without it the child would go on into the parent's half of
        // the test.
        std::_Exit(1);
    }
    // The child needs time to start, so the command is repeated for up to 30 s until it gets an
    // answer; killing earlier might leave no socket to replace.
    ASSERT_TRUE(wait_until([&] { return run("--socket " + socket + " status").status == 0; }, 30));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(file_exists(socket));  // left behind, answered by nobody
    auto registry = start();
    EXPECT_EQ(cli("ban 10.5.0.1").status, 0);
    EXPECT_TRUE(registry->is_banned("10.5.0.1"));
}

// A fleet whose server cannot be reached: the registry works alone, and says since when.
TEST_F(control, status_tells_a_fleet_that_works_alone) {
    orvane::sentrel::options opts;
    opts.control = socket;
    // Nothing creates this socket, so the connection to the server has to fail.
    opts.redis = "unix:" + dir.path("no-redis.sock");
    std::unique_ptr<orvane::sentrel> registry;
    try {
        // The constructor must succeed without the server; an invalid argument is taken to mean
        // that this build has no fleet support, and the test is skipped.
        registry = std::make_unique<orvane::sentrel>(10, 10, 3, dir.path("bans.db"), opts);
    } catch (const std::invalid_argument&) {
        GTEST_SKIP() << "built without hiredis";
    }
    const json status = json_parser(cli("status --json").out).document();
    EXPECT_EQ(status.fields.at("fleet").text, "alone");
    EXPECT_NEAR(status.fields.at("fleet_since").number, static_cast<double>(std::time(nullptr)), 600);
    const auto human = cli("status");
    EXPECT_NE(human.out.find("fleet:           alone since "), std::string::npos) << human.out;
    // The same 0 as with no fleet at all; it is `status` that tells "alone" from "off".
    EXPECT_EQ(metric("sentrel_fleet_connected"), 0);
}

// Without the option: no socket, no thread.
TEST_F(control, none_without_the_option) {
    orvane::sentrel registry(10, 10, 3, dir.path("bans.db"));
    EXPECT_FALSE(file_exists(socket));
    // With no socket to reach, the command exits 2, although a registry is running.
    EXPECT_EQ(cli("status").status, 2);
}

}  // namespace
