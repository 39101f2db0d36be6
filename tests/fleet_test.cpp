// Three registries of one process, each over a firewall and a store of its
// own, sharing a real redis-server on a Unix socket: bans, lifts, failure
// counts, outages and what comes from the server. The registries run on the
// sped-up clock (their worker's minute is half a second); Redis, and every
// bound of these tests, on the real one.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "firewall.h"
#include "redis_support.h"
#include "run.h"
#include "sentrel/sentrel.h"
#include "store.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;
using orvane::detail::ban_request;

constexpr unsigned long_time = 70000000;  // minutes: nothing ends by itself

// One host's firewall: what is banned there.
struct host_firewall {
    std::mutex lock;
    std::set<std::string> banned;
    std::map<std::string, std::int64_t> seconds_left;  // as each ban asked
    std::map<std::string, std::int64_t> ends;          // when each ban asked to end
    int commands = 0;

    bool has(const std::string& ip) {
        std::lock_guard<std::mutex> guard(lock);
        return banned.count(ip) != 0;
    }
    std::set<std::string> all() {
        std::lock_guard<std::mutex> guard(lock);
        return banned;
    }
};

class fake final : public orvane::detail::firewall {
public:
    fake(std::shared_ptr<host_firewall> s, bool timeouts) : s(std::move(s)), timeouts(timeouts) {}
    std::size_t batch_limit() const override { return 1000; }
    bool ends_bans() const override { return timeouts; }
    bool ensure(const std::vector<ban_request>&) override { return true; }
    bool ban(const std::vector<ban_request>& batch) override {
        std::lock_guard<std::mutex> guard(s->lock);
        ++s->commands;
        for (const auto& b : batch) {
            s->banned.insert(b.address);
            s->seconds_left[b.address] = b.seconds_left;
            s->ends[b.address] = std::time(nullptr) + b.seconds_left;
        }
        return true;
    }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        std::lock_guard<std::mutex> guard(s->lock);
        ++s->commands;
        for (const auto& ip : batch) s->banned.erase(ip);
        return std::vector<bool>(batch.size(), true);
    }

private:
    std::shared_ptr<host_firewall> s;
    const bool timeouts;  // as nftables: each ban ends by itself
};

// Polls on the real clock: what a fleet promises is in real seconds.
bool soon(const std::function<bool()>& done, double seconds = 10, int step_ms = 5) {
    const std::int64_t until = orvane::detail::real_ms() + static_cast<std::int64_t>(seconds * 1000);
    while (!done()) {
        if (orvane::detail::real_ms() > until) return false;
        orvane::detail::real_pause(step_ms);
    }
    return true;
}

struct host {
    std::shared_ptr<host_firewall> fw = std::make_shared<host_firewall>();
    std::string store;
    std::mutex lock;
    std::vector<sentrel::event> events;
    std::unique_ptr<sentrel> registry;

    std::vector<sentrel::event> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    std::multiset<std::string> stored() const {
        std::multiset<std::string> out;
        std::istringstream in(testing_support::stored(store));
        orvane::detail::read_store(in, [&](const std::string& a, std::int64_t) { out.insert(a); });
        return out;
    }
};

class fleet : public ::testing::Test {
protected:
    temp_dir dir;
    std::unique_ptr<redis_server> server;
    std::vector<std::unique_ptr<host>> hosts;
    bool timeouts = true;  // the hosts' firewalls end bans by themselves

    void SetUp() override { server = std::make_unique<redis_server>(config()); }
    void TearDown() override { hosts.clear(); }
    virtual redis_server::config config() { return {}; }
    redis_server& redis() { return *server; }

    sentrel::options options_for(host& h) {
        sentrel::options o;
        o.redis = redis().address();
        o.fleet = "test";
        o.on_event = [&h](const sentrel::event& e) {
            std::lock_guard<std::mutex> guard(h.lock);
            h.events.push_back(e);
        };
        return o;
    }

    // Host i over its own store (kept across restarts of the host).
    void start(std::size_t i, unsigned ban_minutes = long_time, unsigned limit = 3,
               std::function<void(sentrel::options&)> tune = {}) {
        while (hosts.size() <= i) hosts.push_back(std::make_unique<host>());
        host& h = *hosts[i];
        if (h.store.empty()) h.store = dir.path("host" + std::to_string(i) + ".db");
        auto o = options_for(h);
        if (tune) tune(o);
        h.registry = orvane::detail::registry_access::make(ban_minutes, long_time, limit, h.store, o,
                                                           std::make_unique<fake>(h.fw, timeouts));
    }
    void start_all(unsigned ban_minutes = long_time, unsigned limit = 3) {
        for (std::size_t i = 0; i < 3; ++i) start(i, ban_minutes, limit);
        ASSERT_TRUE(soon([&] { return joined(); })) << redis().log();
    }
    bool joined() {
        return std::all_of(hosts.begin(), hosts.end(),
                           [](const auto& h) { return h->registry->is_in_fleet(); });
    }
    sentrel& r(std::size_t i) { return *hosts[i]->registry; }
    bool everywhere(const std::string& ip) {
        return std::all_of(hosts.begin(), hosts.end(), [&](const auto& h) {
            return h->registry->is_banned(ip) && h->fw->has(ip) && h->stored().count(ip) == 1;
        });
    }
    bool nowhere(const std::string& ip) {
        return std::none_of(hosts.begin(), hosts.end(), [&](const auto& h) {
            return h->registry->is_banned(ip) || h->fw->has(ip) || h->stored().count(ip) != 0;
        });
    }
    std::string shared(const std::string& ip) { return redis().command({"ZSCORE", "test:bans", ip}); }
};

bool has_event(host& h, sentrel::event::kind what, sentrel::event::reason why, const std::string& ip) {
    const auto events = h.seen();
    return std::any_of(events.begin(), events.end(), [&](const sentrel::event& e) {
        return e.what == what && e.why == why && e.address == ip;
    });
}

// The sockets of this process that a program it starts would inherit.
std::vector<std::string> inheritable_sockets() {
    std::vector<std::string> found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return {"cannot read /proc/self/fd"};
    while (const dirent* e = ::readdir(fds)) {
        const std::string link = "/proc/self/fd/" + std::string(e->d_name);
        char target[64] = {};
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const int fd = std::atoi(e->d_name);
        if (std::string(target).rfind("socket:", 0) == 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            found.push_back(e->d_name);
    }
    ::closedir(fds);
    return found;
}

TEST_F(fleet, a_ban_on_one_host_is_in_force_on_every_host_and_lifted_everywhere) {
    start_all();
    // An application's fork and exec elsewhere does not carry the connections.
    EXPECT_EQ(inheritable_sockets(), std::vector<std::string>{});
    const std::vector<std::string> entries = {"203.0.113.7", "2001:db8::7", "198.51.100.0/24",
                                              "2001:db8:5::/48"};
    for (const std::string& ip : entries) {
        ASSERT_TRUE(r(0).ban(ip));
        EXPECT_TRUE(soon([&] { return everywhere(ip); })) << ip;
        for (std::size_t i : {1, 2}) {
            EXPECT_TRUE(soon([&] {
                return has_event(*hosts[i], sentrel::event::kind::ban, sentrel::event::reason::fleet, ip);
            }));
        }
        EXPECT_FALSE(shared(ip).empty());

        // Lifted on another host than the one that banned it.
        ASSERT_TRUE(r(2).lift(ip));
        EXPECT_TRUE(soon([&] { return nowhere(ip); })) << ip;
        EXPECT_TRUE(soon([&] {
            return has_event(*hosts[0], sentrel::event::kind::lift, sentrel::event::reason::fleet, ip);
        }));
        EXPECT_EQ(shared(ip), "");
    }
    // A ban applied from the fleet is not sent back: one command per host.
    for (std::size_t i : {1, 2}) EXPECT_EQ(hosts[i]->fw->commands, 2 * static_cast<int>(entries.size())) << i;
}

TEST_F(fleet, one_failure_on_each_of_three_hosts_bans_everywhere_once) {
    start_all(long_time, 3);
    const std::string ip = "198.51.100.9";
    EXPECT_TRUE(r(0).fail(ip));
    EXPECT_TRUE(r(1).fail(ip));
    EXPECT_FALSE(r(0).is_banned(ip));
    EXPECT_TRUE(r(2).fail(ip));
    EXPECT_TRUE(r(2).is_banned(ip));  // the failure that reaches the limit returns after its ban
    EXPECT_TRUE(soon([&] { return everywhere(ip); }));
    EXPECT_EQ(redis().command({"EXISTS", "test:fail:" + ip}), "0");
    std::size_t by_failures = 0;
    orvane::detail::real_pause(200);  // any other would have been told by now
    for (auto& h : hosts) {
        by_failures += has_event(*h, sentrel::event::kind::ban, sentrel::event::reason::failures, ip);
    }
    EXPECT_EQ(by_failures, 1u);

    // Forgotten across the fleet too.
    EXPECT_TRUE(r(0).fail("198.51.100.10"));
    EXPECT_TRUE(r(1).unfail("198.51.100.10"));
    EXPECT_EQ(redis().command({"EXISTS", "test:fail:198.51.100.10"}), "0");
}

TEST_F(fleet, expiry_lifts_everywhere_and_leaves_nothing_shared) {
    start_all(10);
    const std::string ip = "203.0.113.20";
    ASSERT_TRUE(r(1).ban(ip));
    ASSERT_TRUE(soon([&] { return everywhere(ip); }));
    // Ten minutes of the registries' clock: five real seconds, and a pass.
    EXPECT_TRUE(soon([&] { return nowhere(ip); }, 20));
    for (auto& h : hosts) {
        // Told after the fact: the lift is visible first.
        EXPECT_TRUE(soon(
            [&] { return has_event(*h, sentrel::event::kind::lift, sentrel::event::reason::expiry, ip); }));
    }
    EXPECT_TRUE(soon([&] { return shared(ip).empty(); }));
    EXPECT_TRUE(soon([&] { return redis().command({"HGET", "test:ops", ip}).empty(); }));
}

TEST_F(fleet, a_host_never_applies_a_shared_ban_of_its_own_white_list) {
    start_all();
    r(2).add_white_list("203.0.113.0/24");
    ASSERT_TRUE(r(0).ban("203.0.113.30"));
    ASSERT_TRUE(soon([&] { return r(1).is_banned("203.0.113.30"); }));
    EXPECT_TRUE(soon([&] {
        return has_event(*hosts[2], sentrel::event::kind::refused, sentrel::event::reason::fleet,
                         "203.0.113.30");
    }));
    EXPECT_FALSE(r(2).is_banned("203.0.113.30"));
    EXPECT_TRUE(hosts[2]->fw->all().empty());
    // Nor counts its failures.
    EXPECT_FALSE(r(2).fail("203.0.113.31"));
    EXPECT_EQ(redis().command({"EXISTS", "test:fail:203.0.113.31"}), "0");
}

TEST_F(fleet, an_outage_changes_nothing_for_callers_and_an_empty_server_is_filled_again) {
    start_all(long_time, 2);
    ASSERT_TRUE(r(0).ban("203.0.113.40"));
    ASSERT_TRUE(soon([&] { return everywhere("203.0.113.40"); }));

    redis().stop();
    ASSERT_TRUE(soon([&] { return !r(1).is_in_fleet(); }));
    // Alone, each host still bans and counts.
    EXPECT_TRUE(r(1).ban("203.0.113.41"));
    EXPECT_TRUE(r(2).fail("203.0.113.42"));
    EXPECT_TRUE(r(2).fail("203.0.113.42"));
    EXPECT_TRUE(r(2).is_banned("203.0.113.42"));

    redis().start();  // empty
    ASSERT_TRUE(soon([&] { return joined(); }));
    for (const std::string ip : {"203.0.113.40", "203.0.113.41", "203.0.113.42"}) {
        EXPECT_TRUE(soon([&] { return everywhere(ip); })) << ip;
        EXPECT_TRUE(soon([&] { return !shared(ip).empty(); })) << ip;
    }
}

TEST_F(fleet, a_host_away_catches_up_with_bans_and_lifts_at_its_return) {
    start_all();
    ASSERT_TRUE(r(0).ban("203.0.113.50"));
    ASSERT_TRUE(soon([&] { return everywhere("203.0.113.50"); }));

    hosts[2]->registry.reset();  // its store keeps the ban
    ASSERT_TRUE(r(0).lift("203.0.113.50"));
    ASSERT_TRUE(r(1).ban("203.0.113.51"));
    ASSERT_TRUE(soon([&] { return r(0).is_banned("203.0.113.51"); }));

    start(2);
    EXPECT_TRUE(soon([&] { return nowhere("203.0.113.50"); }));
    EXPECT_TRUE(soon([&] { return everywhere("203.0.113.51"); }));
    // The lift it missed is not published again: the fleet does not list it.
    EXPECT_EQ(shared("203.0.113.50"), "");
}

TEST_F(fleet, nothing_from_the_server_reaches_a_firewall_unchecked) {
    start_all();
    const std::string far = "9999999999";
    for (const std::string& bad : std::vector<std::string>{
             "203.0.113.60; reboot", "$(reboot)", "203.0.113.1/24", "FD00::/64", "fd00::/129", "",
             "not an address", "0.0.0.0/0", "::/0", "fe80::1%eth0", "127.1", "0x7f.0.0.1", "203.000.113.61",
             " 203.0.113.63", "203.0.113.64\nx"}) {
        redis().command({"ZADD", "test:bans", far, bad});
        redis().command({"PUBLISH", "test:events", "ban someone " + far + " " + bad});
    }
    // What a host that bans does: the set, then the message.
    redis().command({"ZADD", "test:bans", far, "203.0.113.62"});
    redis().command({"PUBLISH", "test:events", "ban someone " + far + " 203.0.113.62"});
    EXPECT_TRUE(soon([&] { return r(0).is_banned("203.0.113.62"); }));
    // A reconnection reads the set as well: the valid entry only.
    hosts[1]->registry.reset();
    hosts[1]->fw = std::make_shared<host_firewall>();
    hosts[1]->store = dir.path("host1-new.db");
    start(1);
    ASSERT_TRUE(soon([&] { return r(1).is_in_fleet(); }));
    EXPECT_TRUE(soon([&] { return everywhere("203.0.113.62"); }));
    for (auto& h : hosts) {
        EXPECT_EQ(h->fw->all(), std::set<std::string>{"203.0.113.62"});
        EXPECT_EQ(h->registry->active_bans().size(), 1u);
    }
}

// What a writer of the keys or anyone who may publish on the channel tries,
// and what a host does with it. A message alone bans or lifts nothing; what
// the keys hold is checked as a caller's ban is, and its expiry capped at
// the longest ban this host makes (ten hours here: on the sped-up clock, ten
// minutes would be five real seconds, which a loaded machine can outlast).
TEST_F(fleet, what_the_keys_and_the_channel_say_is_checked_before_it_is_acted_on) {
    start(0, 600);
    start(1, 600);
    ASSERT_TRUE(soon([&] { return joined(); })) << redis().log();
    ASSERT_TRUE(r(1).ban("198.51.100.40"));
    ASSERT_TRUE(soon([&] { return r(0).is_banned("198.51.100.40"); }));

    struct row {
        const char* name;
        std::string score;  // put in test:bans first; empty: nothing
        std::string entry;
        std::string number;  // the message's
        bool banned;
        bool refused;  // the `refused` event
    };
    const std::string far = "99999999999";
    const std::vector<row> table = {
        {"message_without_the_key", "", "198.51.100.41", far, false, false},
        {"key_and_message", far, "198.51.100.42", far, true, false},
        {"score_of_2_to_the_63", "9.2233720368547758e+18", "198.51.100.43", far, false, false},
        {"score_inf", "+inf", "198.51.100.44", far, false, false},
        {"score_negative", "-5", "198.51.100.45", far, false, false},
        {"message_number_of_20_digits", far, "198.51.100.46", "99999999999999999999", false, false},
        {"message_number_past_64_bits", far, "198.51.100.48", "9999999999999999999", false, false},
        {"message_number_negative", far, "198.51.100.47", "-1", false, false},
        {"loopback", far, "127.0.0.1", far, false, true},
        {"loopback_v6", far, "::1", far, false, true},
        {"mapped_loopback", far, "::ffff:127.0.0.1", far, false, true},
        {"unspecified", far, "0.0.0.0", far, false, true},
        {"unspecified_v6", far, "::", far, false, true},
        {"multicast", far, "224.0.0.1", far, false, true},
        {"multicast_v6", far, "ff02::1", far, false, true},
        {"broadcast", far, "255.255.255.255", far, false, true},
    };
    for (const auto& row : table) {
        if (!row.score.empty()) redis().command({"ZADD", "test:bans", row.score, row.entry});
        redis().command({"PUBLISH", "test:events", "ban someone " + row.number + " " + row.entry});
    }
    // A lift published for a ban that the shared set still lists.
    redis().command({"PUBLISH", "test:events", "lift someone 1 198.51.100.40"});
    // Heard in order: once this ban is in force, every message above was read.
    ASSERT_TRUE(r(1).ban("198.51.100.49"));
    ASSERT_TRUE(soon([&] { return r(0).is_banned("198.51.100.49"); }));
    orvane::detail::real_pause(200);
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(r(0).is_banned(row.entry), row.banned);
        EXPECT_EQ(hosts[0]->fw->has(row.entry), row.banned);
        EXPECT_EQ(
            has_event(*hosts[0], sentrel::event::kind::refused, sentrel::event::reason::fleet, row.entry),
            row.refused);
    }
    EXPECT_TRUE(r(0).is_banned("198.51.100.40"));
    std::lock_guard<std::mutex> guard(hosts[0]->fw->lock);
    const auto left = hosts[0]->fw->seconds_left["198.51.100.42"];
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 36000);
}

// A flood of messages, junk and addresses with nothing in the keys behind
// them, from anyone who may publish: the host reads through it, bans
// nothing of it, and what a real ban says still arrives.
TEST_F(fleet, a_flood_of_messages_bans_nothing_and_holds_nothing_up) {
    start(0);
    start(1);
    ASSERT_TRUE(soon([&] { return joined(); })) << redis().log();
    redis().command(
        {"EVAL",
         "for i = 1, 100000 do "
         "redis.call('PUBLISH', KEYS[1], 'ban someone 99999999999 junk' .. i) "
         "redis.call('PUBLISH', KEYS[1], 'ban someone 99999999999 198.18.' .. (i % 250) .. '.' .. "
         "(i % 200 + 1)) end",
         "1", "test:events"});
    ASSERT_TRUE(r(1).ban("198.51.100.70"));
    EXPECT_TRUE(soon([&] { return r(0).is_banned("198.51.100.70"); }, 60));
    // On a loaded machine the script alone can outlast a reply's bound: the
    // host then works alone for a moment and comes back.
    EXPECT_TRUE(soon([&] { return r(0).is_in_fleet(); }, 30));
    EXPECT_EQ(r(0).active_bans().size(), 1u);
    EXPECT_EQ(hosts[0]->fw->all(), std::set<std::string>{"198.51.100.70"});
}

TEST_F(fleet, callers_do_not_wait_for_a_server_that_stalls) {
    start_all();
    // The server holds every client's commands for eight seconds.
    redis().command({"CLIENT", "PAUSE", "8000", "ALL"});
    const std::int64_t start_ms = orvane::detail::real_ms();
    EXPECT_TRUE(r(0).fail("203.0.113.70"));
    EXPECT_TRUE(r(0).fail("203.0.113.70"));
    EXPECT_TRUE(r(0).ban("203.0.113.71"));
    EXPECT_TRUE(r(0).is_banned("203.0.113.71"));
    // Well under the pause: the bound of a `fail` is a fraction of a second.
    EXPECT_LT(orvane::detail::real_ms() - start_ms, 4000);
    EXPECT_TRUE(soon([&] { return everywhere("203.0.113.71"); }, 30));
}

// A host killed (SIGKILL) while it bans, again and again, then back over its
// store: every ban it acknowledged reaches the fleet, and its firewall holds
// no rule that its store does not list.
TEST_F(fleet, a_host_killed_while_banning_loses_nothing_and_leaves_no_orphan) {
    start(0);
    start(1);
    ASSERT_TRUE(soon([&] { return joined(); }));
    const std::string store = dir.path("killed.db");
    std::set<std::string> acked;
    for (int trial = 0; trial < 6; ++trial) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::execl(SENTREL_BANNER, SENTREL_BANNER, store.c_str(), std::to_string(trial).c_str(),
                    redis().address().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string out;
        // Reads until `enough`, the end of the output, or `wait_ms` without a byte.
        const auto read_until = [&](const auto& enough, int wait_ms) {
            char buf[4096];
            while (!enough()) {
                pollfd p{fds[0], POLLIN, 0};
                const int ready = ::poll(&p, 1, wait_ms);
                if (ready < 0 && errno == EINTR) continue;
                if (ready != 1) break;
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
        };
        // Every other kill waits for a first ban, however slow the start on
        // a loaded machine, so that some kills land among acknowledged bans;
        // a child that bans nothing for 30 s is killed all the same.
        // libfaketime shortens poll's bound too: an hour of the fast clock is 30 s.
        if (trial % 2 == 1) read_until([&] { return out.find('\n') != std::string::npos; }, 3600 * 1000);
        orvane::detail::real_pause(100 + 50 * trial);
        ::kill(pid, SIGKILL);
        read_until([] { return false; }, -1);
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        std::istringstream in(out);
        // A line cut off by the kill was never acknowledged whole.
        for (std::string line; std::getline(in, line);) {
            if (!in.eof()) acked.insert(line);
        }
    }
    ASSERT_FALSE(acked.empty());

    // Back, over the same store: what it listed reaches every host.
    sentrel::options o;
    o.redis = redis().address();
    o.fleet = "test";
    sentrel back(long_time, long_time, 3, store, o);
    const auto listed = [&] {
        std::set<std::string> out;
        for (const auto& b : back.active_bans()) out.insert(b.address);
        return out;
    }();
    for (const auto& ip : acked) ASSERT_EQ(listed.count(ip), 1u) << ip << " acknowledged but lost";
    EXPECT_TRUE(soon(
        [&] {
            return std::all_of(listed.begin(), listed.end(), [&](const std::string& ip) {
                return r(0).is_banned(ip) && r(1).is_banned(ip);
            });
        },
        30));
    const std::string insert = "ufw insert 1 deny from ";
    for (const auto& call : fake_firewall::calls()) {
        if (call.rfind(insert, 0) != 0) continue;
        const std::string ip = call.substr(insert.size(), call.size() - insert.size() - 7);
        EXPECT_EQ(listed.count(ip), 1u) << ip << ": a rule that no store lists";
    }
    EXPECT_EQ(redis().command({"ZCARD", "test:bans"}), std::to_string(listed.size()));
}

TEST(fleet_settings, malformed_settings_are_refused_at_construction) {
    temp_dir dir;
    for (const auto& bad : {std::make_pair(std::string("localhost"), std::string("f")),
                            std::make_pair(std::string("localhost:0"), std::string("f")),
                            std::make_pair(std::string("localhost:70000"), std::string("f")),
                            std::make_pair(std::string("unix:"), std::string("f")),
                            std::make_pair(std::string("unix:/tmp/x"), std::string("a b")),
                            // An ACL pattern "~web:*" would cover the fleet "web:x".
                            std::make_pair(std::string("unix:/tmp/x"), std::string("web:x")),
                            std::make_pair(std::string("unix:/tmp/x"), std::string(""))}) {
        sentrel::options o;
        o.redis = bad.first;
        o.fleet = bad.second;
        EXPECT_THROW(sentrel(long_time, long_time, 3, dir.path("s.db"), o), std::invalid_argument)
            << bad.first << " " << bad.second;
    }
}

// The server knows the fleet's user only; the registries must prove they are it.
class fleet_auth : public fleet {
protected:
    redis_server::config config() override {
        return {
            {"user host on >s3cret resetkeys ~test:* resetchannels &test:* -@all +@read +@write +@pubsub "
             "+@transaction +@scripting +ping +acl|whoami +auth +hello"}};
    }
    std::string password(const std::string& text, mode_t mode) {
        const std::string path = dir.path("password-" + std::to_string(++files));
        write_file(path, text);
        ::chmod(path.c_str(), mode);
        return path;
    }
    int files = 0;
};

TEST_F(fleet_auth, hosts_with_the_password_share_and_the_others_stay_alone) {
    const std::string right = password("s3cret\n", 0600);
    const auto as = [&](const std::string& user, const std::string& file) {
        return [=](sentrel::options& o) {
            o.redis_user = user;
            o.redis_password_file = file;
        };
    };
    start(0, long_time, 3, as("host", right));
    start(1, long_time, 3, as("host", right));
    ASSERT_TRUE(soon([&] { return r(0).is_in_fleet() && r(1).is_in_fleet(); })) << redis().log();

    // A wrong password, one that others may read, another user: each host
    // works alone and never joins.
    testing::internal::CaptureStderr();
    start(2, long_time, 3, as("host", password("wrong\n", 0600)));
    start(3, long_time, 3, as("host", password("s3cret\n", 0644)));
    start(4, long_time, 3, as("default", password("s3cret\n", 0600)));
    start(5, long_time, 3, as("host", ""));  // no password: the server says "default"
    orvane::detail::real_pause(1500);
    const std::string err = testing::internal::GetCapturedStderr();
    for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE(r(i).is_in_fleet()) << i;
    EXPECT_NE(err.find("refused the user host"), std::string::npos) << err;
    EXPECT_NE(err.find("has permission bits for group or others"), std::string::npos) << err;
    EXPECT_NE(err.find("refused the user default"), std::string::npos) << err;
    EXPECT_NE(err.find("does not answer as the user host"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    EXPECT_EQ(err.find("wrong"), std::string::npos);

    ASSERT_TRUE(r(0).ban("203.0.113.80"));
    EXPECT_TRUE(soon([&] { return r(1).is_banned("203.0.113.80"); }));
    EXPECT_TRUE(r(2).ban("203.0.113.81"));  // alone, still a ban
    orvane::detail::real_pause(300);
    EXPECT_FALSE(r(2).is_banned("203.0.113.80"));
    EXPECT_FALSE(r(0).is_banned("203.0.113.81"));
}

// The right password in a file that someone else could read, change or
// point elsewhere: each host stays alone and says why, the password unsent.
TEST_F(fleet_auth, a_password_file_others_could_touch_is_refused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to nobody";
    const std::string right = password("s3cret\n", 0600);
    const std::string link = dir.path("password-link");
    ASSERT_EQ(::symlink(right.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const std::string theirs = password("s3cret\n", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const struct {
        std::string file;
        const char* said;
    } cases[] = {
        {password("s3cret\n", 0640), " has permission bits for group or others"},
        {password("s3cret\n", 0620), " has permission bits for group or others"},
        {link, ": it is a symlink"},
        {theirs, " is owned by neither root nor this user"},
    };
    testing::internal::CaptureStderr();
    std::size_t i = 0;
    for (const auto& c : cases) {
        start(i++, long_time, 3, [&](sentrel::options& o) {
            o.redis_user = "host";
            o.redis_password_file = c.file;
        });
    }
    orvane::detail::real_pause(1500);
    const std::string err = testing::internal::GetCapturedStderr();
    for (i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(r(i).is_in_fleet()) << cases[i].file;
        EXPECT_NE(err.find(cases[i].file + cases[i].said), std::string::npos) << err;
    }
}

}  // namespace

namespace {

// Between the registries and the real server: passes every byte until it
// turns hostile, then answers each connection, old or new, one byte per
// 100 ms of a reply that never ends ("dribble"), floods it with one
// ("flood"), or answers each request "max number of clients reached" as a
// full server does ("full"). A thread per connection; all end with the proxy.
class hostile_proxy {
public:
    enum class mode { pass, dribble, flood, full, silent };

    hostile_proxy(const std::string& server, const std::string& path) : server(server), path(path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un sa = address(path);
        ::unlink(path.c_str());
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listener, 64) != 0) {
            throw std::runtime_error("proxy: " + std::string(std::strerror(errno)));
        }
        threads.emplace_back([this] { accept_all(); });
    }
    ~hostile_proxy() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        for (auto& t : threads) t.join();
        ::close(listener);
        ::unlink(path.c_str());
    }
    hostile_proxy(const hostile_proxy&) = delete;
    hostile_proxy& operator=(const hostile_proxy&) = delete;

    void turn(mode m) { now = m; }
    // Only the connection accepted `n`th (from 0) goes silent, from now on.
    void silence(int n) { silent_one = n; }
    std::string address() const { return "unix:" + path; }

private:
    static sockaddr_un address(const std::string& p) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
        return sa;
    }

    void accept_all() {
        std::vector<std::thread> mine;
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            mine.emplace_back([this, client, n = accepted++] { serve(client, n); });
        }
        for (auto& t : mine) t.join();
    }

    void serve(int client, int n) {
        const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un sa = address(server);
        if (::connect(upstream, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(upstream);
            ::close(client);
            return;
        }
        const std::string flood = "$1000000000\r\n" + std::string(65536, 'x');
        bool started = false;
        char buf[65536];
        while (!stopping) {
            const mode m = now;
            if (m == mode::silent || n == silent_one) {
                // Neither reads nor answers nor closes: packets dropped on the way.
                orvane::detail::real_pause(20);
                continue;
            }
            if (m == mode::full) {
                pollfd in{client, POLLIN, 0};
                if (::poll(&in, 1, 50) != 1) continue;
                const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0) break;
                const char full[] = "-ERR max number of clients reached\r\n";
                if (n > 0) ::send(client, full, sizeof full - 1, MSG_NOSIGNAL);
                continue;
            }
            if (m != mode::pass) {
                // Whatever the client asks is read and dropped.
                pollfd in{client, POLLIN, 0};
                if (::poll(&in, 1, 0) == 1 && ::recv(client, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
                if (m == mode::dribble) {
                    const char* next = started ? "x" : "$999999\r\n";
                    started = true;
                    if (::send(client, next, std::strlen(next), MSG_NOSIGNAL) < 0) break;
                    orvane::detail::real_pause(100);
                } else if (::send(client, flood.data(), flood.size(), MSG_NOSIGNAL) < 0) {
                    break;
                }
                continue;
            }
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    closed = n == 0;
                    continue;
                }
                ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (closed) break;
        }
        ::close(upstream);
        ::close(client);
    }

    const std::string server;
    const std::string path;
    int listener = -1;
    std::atomic<mode> now{mode::pass};
    std::atomic<int> silent_one{-1};
    int accepted = 0;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};

// A server that turns hostile after the host joined, or that is hostile from
// the start (AUTH and PING then never answered): callers' `fail` keeps its
// bound, the host leaves the fleet, and the destructor returns at once.
class fleet_behind_proxy : public fleet {
protected:
    redis_server::config config() override {
        return {
            {"user host on >s3cret resetkeys ~test:* resetchannels &test:* -@all +@read +@write +@pubsub "
             "+@transaction +@scripting +ping +acl|whoami +auth +hello"}};
    }
    // Host 0, the fleet's user with its password, through `proxy`.
    void start_behind(hostile_proxy& proxy) {
        const std::string pass = dir.path("pass");
        write_file(pass, "s3cret\n");
        ::chmod(pass.c_str(), 0600);
        start(0, long_time, 1000, [&](sentrel::options& o) {
            o.redis = proxy.address();
            o.redis_user = "host";
            o.redis_password_file = pass;
        });
    }
};

// A full server is no refusal: the host says it works alone once, tries
// again with back-off, and joins once the server has room.
TEST_F(fleet_behind_proxy, a_server_full_for_a_while_is_tried_again) {
    hostile_proxy proxy(redis().socket(), dir.path("proxy.sock"));
    proxy.turn(hostile_proxy::mode::full);
    testing::internal::CaptureStderr();
    start_behind(proxy);
    orvane::detail::real_pause(4000);
    EXPECT_FALSE(r(0).is_in_fleet());
    proxy.turn(hostile_proxy::mode::pass);
    EXPECT_TRUE(soon([&] { return r(0).is_in_fleet(); }, 30)) << redis().log();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("max number of clients reached"), std::string::npos) << err;
    EXPECT_EQ(err.find("not sharing bans"), std::string::npos) << err;
    std::size_t said = 0;
    for (auto at = err.find("cannot reach"); at != std::string::npos; at = err.find("cannot reach", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << err;
    hosts.clear();  // before the proxy goes
}

class fleet_hostile : public fleet_behind_proxy,
                      public ::testing::WithParamInterface<std::pair<hostile_proxy::mode, bool>> {};

TEST_P(fleet_hostile, neither_callers_nor_the_destructor_wait_for_it) {
    const auto [how, joined_first] = GetParam();
    hostile_proxy proxy(redis().socket(), dir.path("proxy.sock"));
    if (!joined_first) proxy.turn(how);
    testing::internal::CaptureStderr();
    start_behind(proxy);
    if (joined_first) {
        ASSERT_TRUE(soon([&] { return r(0).is_in_fleet(); })) << redis().log();
        proxy.turn(how);
    } else {
        orvane::detail::real_pause(1000);  // connecting, authenticating: stuck in a reply
    }
    // Each `fail` is bounded: a fraction of a second, counted here if need be.
    for (int i = 0; i < 5; ++i) {
        const std::int64_t t0 = orvane::detail::real_ms();
        EXPECT_TRUE(r(0).fail("203.0.113.90"));
        EXPECT_LT(orvane::detail::real_ms() - t0, 2000) << i;
    }
    EXPECT_TRUE(soon([&] { return !r(0).is_in_fleet(); }, 20));
    EXPECT_TRUE(r(0).ban("203.0.113.91"));  // alone, still a ban
    const std::int64_t t0 = orvane::detail::real_ms();
    hosts[0]->registry.reset();
    EXPECT_LT(orvane::detail::real_ms() - t0, 3000);
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(fleet, fleet_hostile,
                         ::testing::Values(std::make_pair(hostile_proxy::mode::dribble, true),
                                           std::make_pair(hostile_proxy::mode::dribble, false),
                                           std::make_pair(hostile_proxy::mode::flood, true),
                                           std::make_pair(hostile_proxy::mode::flood, false)),
                         [](const auto& info) {
                             return std::string(info.param.first == hostile_proxy::mode::dribble ? "dribble"
                                                                                                 : "flood") +
                                    (info.param.second ? "_after_joining" : "_from_the_start");
                         });

TEST(fleet_settings, malformed_sentinel_addresses_are_refused_at_construction) {
    temp_dir dir;
    for (const std::string bad :
         {"sentinel://", "sentinel:///m", "sentinel://127.0.0.1:26379", "sentinel://127.0.0.1:26379/",
          "sentinel://127.0.0.1/m", "sentinel://127.0.0.1:0/m", "sentinel://127.0.0.1:1,/m",
          "sentinel://,127.0.0.1:1/m", "sentinel://::1:26379/m", "sentinel://[::1]/m",
          "sentinel://[::1:26379/m", "sentinel://unix:/x:1/m", "sentinel://127.0.0.1:1/m/x",
          "sentinel://127.0.0.1:1/m x", "sentinel://h st:1/m"}) {
        sentrel::options o;
        o.redis = bad;
        o.fleet = "f";
        EXPECT_THROW(sentrel(long_time, long_time, 3, dir.path("s.db"), o), std::invalid_argument) << bad;
    }
    // Well formed, if no sentinel answers there: the host works alone.
    sentrel::options o;
    o.redis = "sentinel://[::1]:1,127.0.0.1:1,localhost:2/my-master.1";
    o.fleet = "f";
    EXPECT_NO_THROW(sentrel(long_time, long_time, 3, dir.path("s.db"), o));
}

// Answers every request with the same reply, as a sentinel that names
// `port` on loopback as the master would.
class lying_sentinel {
public:
    explicit lying_sentinel(int port) : port(free_port()) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(this->port));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 ||
            ::listen(listener, 64) != 0) {
            throw std::runtime_error("lying sentinel: " + std::string(std::strerror(errno)));
        }
        const std::string p = std::to_string(port);
        answer = "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
        thread = std::thread([this] { serve(); });
    }
    ~lying_sentinel() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    lying_sentinel(const lying_sentinel&) = delete;
    lying_sentinel& operator=(const lying_sentinel&) = delete;

    const int port;
    std::atomic<int> asked{0};

private:
    void serve() {
        while (!stopping) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char buffer[4096];
            if (::read(fd, buffer, sizeof buffer) > 0) {
                ++asked;
                [[maybe_unused]] const auto n = ::write(fd, answer.data(), answer.size());
            }
            ::close(fd);
        }
    }

    int listener = -1;
    std::string answer;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A master, its replica and a sentinel watching them, on loopback, with
// short delays: the hosts find the master through the sentinel.
class fleet_sentinel : public fleet {
protected:
    const int master_port = free_port();
    const int replica_port = free_port();
    const int sentinel_port = free_port();
    std::unique_ptr<redis_server> replica;
    std::unique_ptr<redis_server> watcher;

    redis_server::config config() override {
        redis_server::config c;
        c.port = master_port;
        return c;
    }
    void SetUp() override {
        fleet::SetUp();
        redis_server::config r;
        r.port = replica_port;
        r.lines = {"replicaof 127.0.0.1 " + std::to_string(master_port)};
        tune_replica(r);
        replica = std::make_unique<redis_server>(r);
        ASSERT_TRUE(soon([&] {
            return replica->command({"INFO", "replication"}).find("master_link_status:up") !=
                   std::string::npos;
        }));
        redis_server::config s;
        s.port = sentinel_port;
        s.sentinel = true;
        s.lines = {"bind 127.0.0.1", "sentinel monitor m 127.0.0.1 " + std::to_string(master_port) + " 1",
                   "sentinel down-after-milliseconds m 1000", "sentinel failover-timeout m 5000"};
        tune_sentinel(s);
        watcher = std::make_unique<redis_server>(s);
        ASSERT_TRUE(soon(
            [&] {
                return watcher->command({"SENTINEL", "replicas", "m"}).find(std::to_string(replica_port)) !=
                       std::string::npos;
            },
            30))
            << watcher->log();
    }
    void TearDown() override {
        fleet::TearDown();
        watcher.reset();
        replica.reset();
    }
    // What a case adds to the replica's and the sentinel's configuration.
    virtual void tune_replica(redis_server::config&) {}
    virtual void tune_sentinel(redis_server::config&) {}
    // Host i, asking `sentinels` ("HOST:PORT,...") for the master "m".
    void start_over(std::size_t i, const std::string& sentinels) {
        start(i, long_time, 3, [&](sentrel::options& o) { o.redis = "sentinel://" + sentinels + "/m"; });
    }
    std::string sentinel() const { return "127.0.0.1:" + std::to_string(sentinel_port); }
};

TEST_F(fleet_sentinel, hosts_find_the_master_past_a_sentinel_that_is_down_and_one_that_names_a_replica) {
    const lying_sentinel liar(replica_port);
    const std::string down = "127.0.0.1:" + std::to_string(free_port());
    const std::string list = down + ",127.0.0.1:" + std::to_string(liar.port) + "," + sentinel();
    start_over(0, list);
    start_over(1, list);
    ASSERT_TRUE(soon([&] { return joined(); }, 30)) << watcher->log();
    EXPECT_GE(liar.asked.load(), 2);

    r(0).ban("203.0.113.7");
    EXPECT_TRUE(soon([&] { return everywhere("203.0.113.7"); }));
    EXPECT_NE(shared("203.0.113.7"), "");
}

TEST_F(fleet_sentinel, after_a_failover_bans_spread_through_the_new_master) {
    start_over(0, sentinel());
    start_over(1, sentinel());
    ASSERT_TRUE(soon([&] { return joined(); }, 30));
    r(0).ban("203.0.113.1");
    ASSERT_TRUE(soon([&] { return everywhere("203.0.113.1"); }));

    ASSERT_TRUE(soon(
        [&] {
            return watcher->command({"SENTINEL", "FAILOVER", "m"}) == "OK";
        },
        30))
        << watcher->log();
    ASSERT_TRUE(soon(
        [&] {
            return watcher->command({"SENTINEL", "get-master-addr-by-name", "m"})
                       .find(std::to_string(replica_port)) != std::string::npos;
        },
        30))
        << watcher->log();

    // Each host follows the master; what they ban now is on it, and spreads.
    r(1).ban("203.0.113.2");
    r(0).ban("203.0.113.3");
    EXPECT_TRUE(soon([&] { return everywhere("203.0.113.2") && everywhere("203.0.113.3"); }, 30));
    EXPECT_TRUE(soon(
        [&] {
            return replica->command({"ZSCORE", "test:bans", "203.0.113.2"}) != "" &&
                   replica->command({"ZSCORE", "test:bans", "203.0.113.3"}) != "" &&
                   replica->command({"ZSCORE", "test:bans", "203.0.113.1"}) != "";
        },
        30));
    EXPECT_TRUE(everywhere("203.0.113.1"));
}

// Every server asks for a password: the master and the replica know the
// fleet's user, and users of their own to replicate and watch with; the
// sentinel knows the fleet's user too, allowed to ask for the master alone.
class fleet_sentinel_auth : public fleet_sentinel {
protected:
    static std::vector<std::string> server_users() {
        return {
            "user host on >s3cret resetkeys ~test:* resetchannels &test:* -@all +@read +@write +@pubsub "
            "+@transaction +@scripting +ping +acl|whoami +auth +hello +role +time",
            "user replicator on >r3pl -@all +psync +replconf +ping", "user watcher on >w4tch ~* &* +@all"};
    }
    redis_server::config config() override {
        auto c = fleet_sentinel::config();
        c.acl_lines = server_users();
        return c;
    }
    void tune_replica(redis_server::config& c) override {
        c.acl_lines = server_users();
        c.lines.insert(c.lines.end(), {"masteruser replicator", "masterauth r3pl"});
    }
    void tune_sentinel(redis_server::config& c) override {
        c.acl_lines = {"user host on >s3cret -@all +sentinel|get-master-addr-by-name +auth +ping"};
        c.lines.insert(c.lines.end(), {"sentinel auth-user m watcher", "sentinel auth-pass m w4tch"});
    }
};

TEST_F(fleet_sentinel_auth, hosts_with_the_password_find_the_master_and_one_without_stays_alone) {
    const std::string pass = dir.path("pass");
    write_file(pass, "s3cret\n");
    ::chmod(pass.c_str(), 0600);
    testing::internal::CaptureStderr();
    for (std::size_t i : {0, 1}) {
        start(i, long_time, 3, [&](sentrel::options& o) {
            o.redis = "sentinel://" + sentinel() + "/m";
            o.redis_user = "host";
            o.redis_password_file = pass;
        });
    }
    ASSERT_TRUE(soon([&] { return joined(); }, 30)) << watcher->log();
    ASSERT_TRUE(r(0).ban("203.0.113.9"));
    EXPECT_TRUE(soon([&] { return everywhere("203.0.113.9"); }));
    EXPECT_NE(shared("203.0.113.9"), "");

    // The sentinel does not name the master to a host without the password.
    start_over(2, sentinel());
    orvane::detail::real_pause(3000);
    EXPECT_FALSE(r(2).is_in_fleet());
    EXPECT_FALSE(r(2).is_banned("203.0.113.9"));
    hosts.clear();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("NOAUTH"), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << "the password was written out";
}

// A server that goes silent without closing: through a proxy that stops
// forwarding (and accepts new connections it never answers), or paused with
// CLIENT PAUSE. Callers keep their bounds, each host's own bans wait in its
// outbox, and once the server speaks again every host holds every ban.
class fleet_silent : public fleet_behind_proxy, public ::testing::WithParamInterface<bool> {};

TEST_P(fleet_silent, callers_keep_their_bounds_and_nothing_is_lost) {
    const bool paused = GetParam();
    hostile_proxy proxy(redis().socket(), dir.path("proxy.sock"));
    testing::internal::CaptureStderr();
    start_behind(proxy);
    const std::string pass = dir.path("pass");
    start(1, long_time, 1000, [&](sentrel::options& o) {
        o.redis_user = "host";
        o.redis_password_file = pass;
    });
    ASSERT_TRUE(soon([&] { return joined(); })) << redis().log();

    if (paused) {
        redis().command({"CLIENT", "PAUSE", "6000", "ALL"});
    } else {
        proxy.turn(hostile_proxy::mode::silent);
    }
    for (int i = 0; i < 5; ++i) {
        std::int64_t t0 = orvane::detail::real_ms();
        EXPECT_TRUE(r(0).ban("203.0.113." + std::to_string(100 + i)));
        EXPECT_TRUE(r(0).is_banned("203.0.113." + std::to_string(100 + i)));
        // Well short of the 2 s a reply may take, with room for a loaded machine.
        EXPECT_LT(orvane::detail::real_ms() - t0, 1500) << i;
        t0 = orvane::detail::real_ms();
        EXPECT_TRUE(r(0).fail("198.51.100.1"));  // counted, here if need be
        EXPECT_LT(orvane::detail::real_ms() - t0, 2000) << i;
    }
    if (!paused) {
        EXPECT_TRUE(soon([&] { return !r(0).is_in_fleet(); }, 20));
        r(1).ban("203.0.113.120");
        orvane::detail::real_pause(1000);
        proxy.turn(hostile_proxy::mode::pass);
    } else {
        r(1).ban("203.0.113.120");
    }
    EXPECT_TRUE(soon(
        [&] {
            bool all = everywhere("203.0.113.120");
            for (int i = 0; i < 5; ++i) all = all && everywhere("203.0.113." + std::to_string(100 + i));
            return all && joined();
        },
        40))
        << redis().log();
    hosts.clear();  // before the proxy goes
    testing::internal::GetCapturedStderr();
}

// The subscription alone goes silent (a connection forgotten by a firewall on
// the way) while the others still answer: its missing pong ends it, and the
// host hears again what the fleet does, long before any reconciliation.
TEST_F(fleet_behind_proxy, a_subscription_gone_silent_is_noticed) {
    hostile_proxy proxy(redis().socket(), dir.path("proxy.sock"));
    testing::internal::CaptureStderr();
    start_behind(proxy);
    const std::string pass = dir.path("pass");
    start(1, long_time, 1000, [&](sentrel::options& o) {
        o.redis_user = "host";
        o.redis_password_file = pass;
    });
    ASSERT_TRUE(soon([&] { return joined(); })) << redis().log();
    proxy.silence(1);  // host 0's second connection: its subscription
    r(1).ban("203.0.113.130");
    EXPECT_TRUE(soon([&] { return hosts[0]->fw->has("203.0.113.130"); }, 30));
    hosts.clear();  // before the proxy goes
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(fleet, fleet_silent, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "paused" : "black_hole"); });

// Faults of a fleet where operations cross: host 0 reaches the server through
// a proxy that can cut it off (it goes silent, as a partition does) and heal
// it; hosts 1 and 2 reach it directly. After the heal, every host and the
// server hold what the last operation in real time implies.
class fleet_faults : public fleet_behind_proxy {
protected:
    std::unique_ptr<hostile_proxy> proxy;

    void start_hosts(unsigned ban_minutes = long_time) {
        proxy = std::make_unique<hostile_proxy>(redis().socket(), dir.path("proxy.sock"));
        write_file(pass(), "s3cret\n");
        ::chmod(pass().c_str(), 0600);
        for (std::size_t i = 0; i < 3; ++i) start_host(i, ban_minutes);
        ASSERT_TRUE(soon([&] { return joined(); })) << redis().log();
    }
    // As the fleet's user; host 0 through the proxy.
    void start_host(std::size_t i, unsigned ban_minutes = long_time) {
        start(i, ban_minutes, 3, [&](sentrel::options& o) {
            if (i == 0) o.redis = proxy->address();
            o.redis_user = "host";
            o.redis_password_file = pass();
        });
    }
    std::string pass() { return dir.path("pass"); }
    void cut_off() {
        proxy->turn(hostile_proxy::mode::silent);
        ASSERT_TRUE(soon([&] { return !r(0).is_in_fleet(); }, 20));
    }
    void heal(double seconds = 20) {
        proxy->turn(hostile_proxy::mode::pass);
        ASSERT_TRUE(soon([&] { return r(0).is_in_fleet(); }, seconds));
    }
    void TearDown() override {
        hosts.clear();  // before the proxy goes
        proxy.reset();
    }
    // The server's last operation on `ip`: "ban MS HOST END", "lift MS HOST 0" or "".
    std::string last_op(const std::string& ip) { return redis().command({"HGET", "test:ops", ip}); }
    // Whether the server and every host hold `ip` banned, or hold it nowhere,
    // and stay so for a moment (a late operation would show by then).
    bool settled(const std::string& ip, bool banned) {
        const auto check = [&] {
            return (banned ? everywhere(ip) : nowhere(ip)) && shared(ip).empty() != banned;
        };
        if (!soon(check, 15)) return false;
        orvane::detail::real_pause(1500);
        return check();
    }
};

// A lift made while cut off, delivered after a newer lift and ban elsewhere,
// changes nothing: the newer ban stays, on host 0 too.
TEST_F(fleet_faults, a_late_lift_does_not_remove_a_newer_ban) {
    start_hosts();
    const std::string x = "203.0.113.110";
    ASSERT_TRUE(r(0).ban(x));
    ASSERT_TRUE(soon([&] { return everywhere(x); }));
    cut_off();
    ASSERT_TRUE(r(0).lift(x));  // queued
    orvane::detail::real_pause(20);
    ASSERT_TRUE(r(1).lift(x));
    ASSERT_TRUE(soon([&] { return !r(2).is_banned(x); }));
    ASSERT_TRUE(r(1).ban(x));
    ASSERT_TRUE(soon([&] { return r(2).is_banned(x); }));
    heal();
    EXPECT_TRUE(settled(x, true));
    EXPECT_EQ(last_op(x).rfind("ban ", 0), 0u) << last_op(x);
}

// A ban made while cut off, older than a ban and lift elsewhere, brings
// nothing back at the heal.
TEST_F(fleet_faults, a_late_ban_does_not_bring_back_a_newer_lift) {
    start_hosts();
    const std::string y = "203.0.113.111";
    cut_off();
    ASSERT_TRUE(r(0).ban(y));
    orvane::detail::real_pause(20);
    ASSERT_TRUE(r(1).ban(y));
    ASSERT_TRUE(soon([&] { return r(2).is_banned(y); }));
    ASSERT_TRUE(r(1).lift(y));
    ASSERT_TRUE(soon([&] { return !r(2).is_banned(y); }));
    heal();
    EXPECT_TRUE(settled(y, false));
    EXPECT_EQ(last_op(y).rfind("lift ", 0), 0u) << last_op(y);
}

// A lift made while cut off is on disk when its call answers: a host killed
// then (its store and journal as they were at that moment) delivers it when
// it is back, and the ban is lifted everywhere rather than spread again.
TEST_F(fleet_faults, a_lift_made_while_cut_off_survives_a_crash) {
    start_hosts();
    const std::string z = "203.0.113.112";
    ASSERT_TRUE(r(0).ban(z));
    ASSERT_TRUE(soon([&] { return everywhere(z); }));
    cut_off();
    ASSERT_TRUE(r(0).lift(z));
    // What a SIGKILL now would leave.
    const std::string journal = hosts[0]->store + ".fleet";
    const std::string store_then = read_file(hosts[0]->store);
    const std::string journal_then = read_file(journal);
    EXPECT_NE(journal_then.find(z + " lift "), std::string::npos) << journal_then;
    hosts[0]->registry.reset();
    write_file(hosts[0]->store, store_then);
    write_file(journal, journal_then);
    EXPECT_TRUE(r(1).is_banned(z));
    proxy->turn(hostile_proxy::mode::pass);
    start_host(0);
    ASSERT_TRUE(soon([&] { return r(0).is_in_fleet(); }, 20));
    EXPECT_TRUE(settled(z, false));
    EXPECT_EQ(last_op(z).rfind("lift ", 0), 0u) << last_op(z);
}

// Two bans of one entry made apart while host 0 was cut off: every host ends
// with the later one's end, in its firewall too.
// On a firewall without timeouts (ufw) the new end is the list's and the
// store's alone: no command runs for it.
class newest_end : public fleet_faults, public ::testing::WithParamInterface<bool> {};

TEST_P(newest_end, holds_everywhere) {
    timeouts = GetParam();
    start_hosts(60);
    const std::string w = "203.0.113.113";
    cut_off();
    ASSERT_TRUE(r(1).ban(w));
    ASSERT_TRUE(soon([&] { return r(2).is_banned(w); }));
    orvane::detail::real_pause(2000);  // four minutes of the registries' clock
    ASSERT_TRUE(r(0).ban(w));
    const auto time_of = [&](std::size_t i) {
        const auto bans = r(i).active_bans();
        return bans.size() == 1 ? bans[0].banned_at : -1;
    };
    const auto commands_of = [&](std::size_t i) {
        std::lock_guard<std::mutex> guard(hosts[i]->fw->lock);
        return hosts[i]->fw->commands;
    };
    const std::int64_t later = time_of(0);
    ASSERT_GT(later, time_of(1));
    const int before[] = {0, commands_of(1), commands_of(2)};
    heal();
    EXPECT_TRUE(soon([&] { return time_of(1) == later && time_of(2) == later; }))
        << time_of(1) << " " << time_of(2) << " " << later;
    EXPECT_TRUE(settled(w, true));
    EXPECT_EQ(shared(w), std::to_string(later + 3600));
    EXPECT_EQ(time_of(0), later);
    // With timeouts, banned again until the later ban's end, not the earlier
    // one's, four minutes before it (the margin: the moment between the
    // registry's reading of its clock and the firewall's, on a loaded machine).
    for (std::size_t i : {1, 2}) {
        std::lock_guard<std::mutex> guard(hosts[i]->fw->lock);
        if (timeouts) {
            EXPECT_LT(std::abs(hosts[i]->fw->ends[w] - (later + 3600)), 120) << i;
        } else {
            EXPECT_EQ(hosts[i]->fw->commands, before[i]) << i;
        }
    }
    // Restarted, a host keeps that end: its store says it.
    hosts[2]->registry.reset();
    start_host(2, 60);
    EXPECT_EQ(time_of(2), later);
}

INSTANTIATE_TEST_SUITE_P(fleet_faults, newest_end, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "timeouts" : "no_timeouts"; });

// A lift and a new ban within moments of each other (the same second of the
// clock, often): the later one holds everywhere, the host that banned included.
TEST_F(fleet_faults, a_lift_and_a_ban_moments_apart_end_with_the_later) {
    start_hosts();
    for (int i = 0; i < 5; ++i) {
        const std::string v = "203.0.113." + std::to_string(120 + i);
        ASSERT_TRUE(r(1).ban(v));
        ASSERT_TRUE(soon([&] { return everywhere(v); }));
        ASSERT_TRUE(r(0).lift(v));
        ASSERT_TRUE(soon([&] { return !r(1).is_banned(v); }, 10, 1));
        ASSERT_TRUE(r(1).ban(v));
        EXPECT_TRUE(settled(v, true)) << v;
    }
}

// An outbox longer than one round trip carries is delivered whole at the heal.
TEST_F(fleet_faults, a_long_outbox_is_delivered_whole) {
    start_hosts();
    cut_off();
    std::vector<std::string> ips;
    for (int i = 0; i < 6000; ++i)
        ips.push_back("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    const auto answers = r(0).ban(ips);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), true), 6000);
    // Bounds for a sanitizer build on two loaded cores; a few seconds here.
    heal(60);
    EXPECT_TRUE(soon([&] { return redis().command({"ZCARD", "test:bans"}) == "6000"; }, 90));
    EXPECT_TRUE(
        soon([&] { return r(1).active_bans().size() == 6000 && r(2).active_bans().size() == 6000; }, 90));
}

// A server restarted empty gets back the bans and the lifts made while it was
// away, each with its order; one whose scripts were flushed is sent them whole.
TEST_F(fleet_faults, a_server_restarted_empty_gets_back_bans_and_lifts_with_their_order) {
    start_hosts();
    const std::string kept = "203.0.113.150";
    const std::string gone = "203.0.113.151";
    for (const auto& ip : {kept, gone}) {
        ASSERT_TRUE(r(1).ban(ip));
        ASSERT_TRUE(soon([&] { return everywhere(ip); }));
    }
    const std::string banned_by = last_op(kept);
    redis().stop();
    ASSERT_TRUE(soon([&] { return !r(2).is_in_fleet(); }));
    ASSERT_TRUE(r(2).lift(gone));
    redis().start();
    ASSERT_TRUE(soon([&] { return joined(); }, 20));
    EXPECT_TRUE(settled(kept, true));
    EXPECT_TRUE(settled(gone, false));
    EXPECT_EQ(last_op(kept), banned_by);
    EXPECT_EQ(last_op(gone).rfind("lift ", 0), 0u) << last_op(gone);

    redis().command({"SCRIPT", "FLUSH"});
    ASSERT_TRUE(r(0).ban("203.0.113.152"));
    EXPECT_TRUE(settled("203.0.113.152", true));
}

// A journal's malformed or torn lines are skipped; another user's journal is
// refused; a link to one is followed as the store's is.
TEST_F(fleet, a_journal_written_by_someone_else_or_torn_is_not_trusted) {
    start(0);
    ASSERT_TRUE(soon([&] { return joined(); }));
    ASSERT_TRUE(r(0).ban("203.0.113.130"));
    ASSERT_TRUE(r(0).lift("203.0.113.130"));
    const std::string journal = hosts[0]->store + ".fleet";
    hosts[0]->registry.reset();
    // Torn and malformed lines: skipped, the rest read.
    write_file(journal, read_file(journal) + "203.0.113.131 lift 1 h\n203.0.113.132 lift x h 0 1\n" +
                            "203.0.113.133 lift 5 h 0");
    start(0);
    ASSERT_TRUE(soon([&] { return joined(); }));
    EXPECT_TRUE(r(0).ban("203.0.113.131"));
    EXPECT_TRUE(soon([&] { return r(0).is_banned("203.0.113.131"); }));
    // A lift's line goes after whole lines only: the torn one is gone.
    EXPECT_TRUE(r(0).lift("203.0.113.131"));
    EXPECT_NE(read_file(journal).find("\n203.0.113.131 lift "), std::string::npos) << read_file(journal);
    EXPECT_EQ(read_file(journal).find("203.0.113.133"), std::string::npos) << read_file(journal);
    hosts[0]->registry.reset();
    // Another user's journal is refused, as another user's store is.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
        EXPECT_THROW(start(0), std::system_error);
        ASSERT_EQ(::chown(journal.c_str(), 0, 0), 0);
    }
    // A link of this user's is followed, as the store's is, and the file
    // behind it replaced, the link kept.
    const std::string elsewhere = dir.path("elsewhere");
    ::rename(journal.c_str(), elsewhere.c_str());
    ASSERT_EQ(::symlink(elsewhere.c_str(), journal.c_str()), 0);
    start(0);
    ASSERT_TRUE(soon([&] { return joined(); }));
    ASSERT_TRUE(r(0).ban("203.0.113.134"));
    EXPECT_TRUE(r(0).lift("203.0.113.134"));
    struct stat st {};
    EXPECT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(read_file(elsewhere).find("203.0.113.134 lift "), std::string::npos) << read_file(elsewhere);
}

}  // namespace
