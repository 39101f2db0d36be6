// A host whose clock disagrees with the server's: the conversion of instants
// on its own, then a host 5 minutes (or days) off beside one on the real
// clock, sharing a real redis-server. This program runs on the real clock:
// Redis cannot run under libfaketime, and a host sped up against it has no
// offset that holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "fleet_clock.h"
#include "redis_support.h"
#include "run.h"
#include "sentrel/sentrel.h"
#include "support.h"

extern char** environ;

namespace {

using namespace testing_support;
using orvane::sentrel;
using orvane::detail::fleet_clock;

constexpr std::int64_t s = 1000000;  // a second, in microseconds
constexpr std::int64_t ban_s = 60;

// Two measurements `ms` apart, each a round trip of `trip_us` with the
// server reading its clock `server_at_us` into it; the host's clock is
// `host_minus_server_us` off.
void measure_twice(fleet_clock& c, std::int64_t host_minus_server_us, std::int64_t trip_us = 2000,
                   std::int64_t server_at_us = 1000) {
    for (const std::int64_t server_sent : {1000 * s, 1001 * s}) {
        const std::int64_t sent = server_sent + host_minus_server_us;
        c.measured(server_sent + server_at_us, sent, sent + trip_us);
    }
}

TEST(fleet_clock, instants_are_converted_by_the_offset_measured) {
    struct row {
        const char* name;
        std::int64_t host_minus_server_us;
        std::int64_t trip_us;
        std::int64_t server_at_us;  // when the server read its clock, into the round trip
        std::int64_t offset_ms;     // server minus host, as measured
    };
    const row rows[] = {
        {"in step", 0, 2000, 1000, 0},
        {"ahead", 300 * s, 2000, 1000, -300000},
        {"behind", -300 * s, 2000, 1000, 300000},
        {"beyond a ban length", 3 * 86400 * s, 2000, 1000, -3 * 86400000},
        // Taken halfway: a round trip of 40 ms read 10 ms into it is 10 ms off.
        {"halfway through the round trip", 300 * s, 40000, 10000, -300010},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fleet_clock c;
        measure_twice(c, r.host_minus_server_us, r.trip_us, r.server_at_us);
        EXPECT_EQ(c.offset_ms(), r.offset_ms);
        const std::int64_t host_ms = 1767225600123;
        EXPECT_EQ(c.to_server_ms(host_ms), host_ms + r.offset_ms);
        EXPECT_EQ(c.to_host_ms(c.to_server_ms(host_ms)), host_ms);
        const std::int64_t off_s = (r.offset_ms + (r.offset_ms < 0 ? -500 : 500)) / 1000;
        EXPECT_EQ(c.to_server_s(1767225600), 1767225600 + off_s);
        EXPECT_EQ(c.to_host_s(c.to_server_s(1767225600)), 1767225600);
    }
}

TEST(fleet_clock, an_offset_is_used_only_once_two_measurements_agree) {
    fleet_clock c;
    c.measured(1000 * s + 500, 1300 * s, 1300 * s + 1000);
    EXPECT_EQ(c.offset_ms(), 0) << "one measurement alone";
    c.measured(1001 * s + 500, 1301 * s, 1301 * s + 1000);
    EXPECT_EQ(c.offset_ms(), -300000);

    // The host's clock stepped by 10 s: kept until a second measurement says so.
    c.measured(1002 * s + 500, 1312 * s, 1312 * s + 1000);
    EXPECT_EQ(c.offset_ms(), -300000);
    c.measured(1003 * s + 500, 1313 * s, 1313 * s + 1000);
    EXPECT_EQ(c.offset_ms(), -310000);

    // A clock 120 times the server's pace (a sped-up test clock): no offset holds.
    fleet_clock fast;
    for (std::int64_t i = 0; i < 5; ++i) {
        const std::int64_t host = 2000 * s + 120 * i * s;
        fast.measured(1000 * s + i * s, host, host + 120000);
        EXPECT_EQ(fast.offset_ms(), 0) << i;
    }
    // Nor once one was in use: after three in a row that disagree.
    measure_twice(c, 300 * s);
    ASSERT_EQ(c.offset_ms(), -300000);
    for (std::int64_t i = 0; i < 3; ++i) {
        const std::int64_t host = 5000 * s + 120 * i * s;
        c.measured(1100 * s + i * s, host, host + 1000);
    }
    EXPECT_EQ(c.offset_ms(), 0);

    // A host clock that went back during the round trip measures nothing.
    fleet_clock back;
    back.measured(1000 * s, 1300 * s, 1299 * s);
    back.measured(1001 * s, 1301 * s, 1300 * s);
    EXPECT_EQ(back.offset_ms(), 0);
}

TEST(fleet_clock, a_large_offset_is_said_once_and_again_when_it_moves_much) {
    fleet_clock c;
    std::vector<bool> said;
    // host minus server, in seconds, one pair of measurements each
    for (const std::int64_t off : {10, 300, 300, 320, 340, 340, 0, 0}) {
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            const std::int64_t server = 1000 * s + static_cast<std::int64_t>(said.size() * 2 + i) * s;
            any = c.measured(server, server + off * s, server + off * s + 1000) || any;
        }
        said.push_back(any);
    }
    EXPECT_EQ(said, (std::vector<bool>{false, true, false, false, true, false, true, false}));
}

TEST(fleet_clock, conversions_saturate_at_the_ends_of_the_range) {
    fleet_clock c;
    measure_twice(c, -300 * s);  // the server ahead
    EXPECT_EQ(c.to_server_s(INT64_MAX), INT64_MAX);
    EXPECT_EQ(c.to_server_ms(INT64_MAX - 5), INT64_MAX);
    EXPECT_EQ(c.to_host_s(INT64_MIN), INT64_MIN);
}

// ---- A skewed host beside one on the real clock ----

std::int64_t wall_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Polls on the real clock.
bool soon(const std::function<bool()>& done, double seconds = 10) {
    const std::int64_t until = orvane::detail::real_ms() + static_cast<std::int64_t>(seconds * 1000);
    while (!done()) {
        if (orvane::detail::real_ms() > until) return false;
        orvane::detail::real_pause(5);
    }
    return true;
}

// What the in-process host's firewall was asked.
struct host_firewall {
    std::mutex lock;
    std::map<std::string, std::int64_t> seconds_left;
};

class fake final : public orvane::detail::firewall {
public:
    explicit fake(std::shared_ptr<host_firewall> f) : f(std::move(f)) {}
    std::size_t batch_limit() const override { return 1000; }
    bool ensure(const std::vector<orvane::detail::ban_request>&) override { return true; }
    bool ban(const std::vector<orvane::detail::ban_request>& batch) override {
        std::lock_guard<std::mutex> guard(f->lock);
        for (const auto& b : batch) f->seconds_left[b.address] = b.seconds_left;
        return true;
    }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        return std::vector<bool>(batch.size(), true);
    }

private:
    std::shared_ptr<host_firewall> f;
};

// sentrel-fleet-host under libfaketime's FAKETIME, driven through its stdin;
// every line it prints kept with the (real) wall time it came.
class skewed_host {
public:
    skewed_host(const std::vector<std::string>& args, const std::string& faketime,
                const std::string& err_path) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("LD_PRELOAD=" SENTREL_FAKETIME_LIB);
        env.push_back("FAKETIME=" + faketime);
        std::vector<std::string> argv{SENTREL_FLEET_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, ev;
        for (auto& x : argv) a.push_back(x.data());
        a.push_back(nullptr);
        for (auto& x : env) ev.push_back(x.data());
        ev.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::execve(a[0], a.data(), ev.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        to = in[1];
        from = out[0];
        reader = std::thread([this] { read_lines(); });
    }
    ~skewed_host() {
        say("quit");
        ::close(to);
        int status = 0;
        if (!soon([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        reader.join();
        ::close(from);
    }
    void say(const std::string& line) {
        const std::string l = line + "\n";
        [[maybe_unused]] const auto n = ::write(to, l.data(), l.size());
    }
    // The wall time (ms) of the first line so far that starts with `prefix`; 0: none.
    std::int64_t heard(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& l : lines) {
            if (l.first.rfind(prefix, 0) == 0) return l.second;
        }
        return 0;
    }
    // Asks `question` and returns the answer's first word.
    std::string ask(const std::string& question) {
        std::size_t before = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = answers.size();
        }
        say(question);
        std::string got;
        soon([&] {
            std::lock_guard<std::mutex> guard(lock);
            if (answers.size() <= before) return false;
            got = answers[before];
            return true;
        });
        return got;
    }

private:
    void read_lines() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0) return;
            partial.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                const std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                std::lock_guard<std::mutex> guard(lock);
                lines.emplace_back(line, wall_ms());
                if (line.rfind("true", 0) == 0 || line.rfind("false", 0) == 0) {
                    answers.push_back(line.substr(0, line.find(' ')));
                }
            }
        }
    }

    pid_t pid = -1;
    int to = -1;
    int from = -1;
    std::mutex lock;  // lines, answers
    std::vector<std::pair<std::string, std::int64_t>> lines;
    std::vector<std::string> answers;
    std::thread reader;
};

struct skew {
    const char* name;
    const char* faketime;  // libfaketime's offset for the skewed host
    const char* side;      // "ahead" or "behind", as its line on standard error says
    long seconds;          // and how far, give or take a second of measuring
};

void PrintTo(const skew& k, std::ostream* os) {
    *os << k.name;
}

class fleet_skew : public ::testing::TestWithParam<skew> {};

TEST_P(fleet_skew, a_skewed_host_keeps_shared_bans_to_the_fleets_time) {
    const skew k = GetParam();
    temp_dir dir;
    redis_server server;
    const std::string address = server.address();

    // On the real clock, in this process.
    auto fw = std::make_shared<host_firewall>();
    std::mutex lock;
    std::map<std::string, std::int64_t> lifted;  // entry -> wall ms
    sentrel::options o;
    o.redis = address;
    o.fleet = "test";
    o.on_event = [&](const sentrel::event& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (e.what == sentrel::event::kind::lift) lifted.emplace(e.address, wall_ms());
    };
    auto here =
        orvane::detail::registry_access::make(1, 30, 3, dir.path("here.db"), o, std::make_unique<fake>(fw));
    const std::string err = dir.path("skewed.err");
    skewed_host there(
        {"--store", dir.path("there.db"), "--redis", address, "--fleet", "test", "--ban-minutes", "1"},
        k.faketime, err);
    ASSERT_TRUE(soon([&] { return here->is_in_fleet() && there.ask("fleet") == "true"; }, 20));

    // A short shared ban, made as a host on the server's clock makes one.
    const std::string x = "203.0.113.50";
    const std::int64_t end = std::stoll(server.command({"TIME"})) + 8;
    server.command({"ZADD", "test:bans", std::to_string(end), x});
    server.command({"PUBLISH", "test:events", "ban tester " + std::to_string(end) + " " + x});
    ASSERT_TRUE(soon([&] { return there.heard("event ban fleet " + x) != 0; })) << read_file(err);
    ASSERT_TRUE(soon([&] { return here->is_banned(x); }));
    EXPECT_EQ(there.ask("banned " + x), "true");

    // Its end: a host lifts it when another says it lifted expired bans.
    ASSERT_TRUE(soon([&] { return wall_ms() >= (end + 2) * 1000; }, 15));
    EXPECT_EQ(there.heard("event lift"), 0) << "lifted before another host said it lifted expired bans";
    server.command({"PUBLISH", "test:events", "expire tester"});
    const std::int64_t told = wall_ms();
    ASSERT_TRUE(soon([&] { return there.heard("event lift expiry " + x) != 0; })) << read_file(err);
    ASSERT_TRUE(soon([&] {
        std::lock_guard<std::mutex> guard(lock);
        return lifted.count(x) != 0;
    }));
    const std::int64_t there_lifted = there.heard("event lift expiry " + x);
    EXPECT_LE(there_lifted - told, 5000);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_LE(std::llabs(there_lifted - lifted[x]), 5000);
        std::printf("lifted %lld ms after the word, %lld ms from the host on the real clock\n",
                    static_cast<long long>(there_lifted - told),
                    static_cast<long long>(there_lifted - lifted[x]));
    }

    // Its own ban reaches the others with the end it has on the fleet's clock.
    const std::string y = "198.51.100.60";
    EXPECT_EQ(there.ask("ban " + y), "true");
    const std::int64_t banned = wall_ms() / 1000;
    ASSERT_TRUE(soon([&] { return here->is_banned(y); })) << read_file(err);
    const std::int64_t shared_end = std::stoll(server.command({"ZSCORE", "test:bans", y}));
    EXPECT_NEAR(shared_end, banned + ban_s, 3);
    {
        std::lock_guard<std::mutex> guard(fw->lock);
        EXPECT_NEAR(fw->seconds_left[y], ban_s, 3);
    }

    // Said once on standard error, however many pings measured it.
    const std::string said = read_file(err);
    std::size_t count = 0;
    for (std::size_t at = said.find("the clock here"); at != std::string::npos;
         at = said.find("the clock here", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << said;
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(said, found, std::regex("is ([0-9]+) s (ahead|behind)(?: of)? the server's"));
        return found;
    }();
    ASSERT_EQ(m.size(), 3u) << said;
    EXPECT_EQ(m[2].str(), k.side) << said;
    EXPECT_NEAR(std::stol(m[1].str()), k.seconds, 1) << said;
}

INSTANTIATE_TEST_SUITE_P(fleet, fleet_skew,
                         ::testing::Values(skew{"ahead", "+300", "ahead", 300},
                                           skew{"behind", "-300", "behind", 300},
                                           skew{"days_ahead", "+259200", "ahead", 259200}),
                         [](const ::testing::TestParamInfo<skew>& p) { return std::string(p.param.name); });

}  // namespace
