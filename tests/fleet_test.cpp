// Three registries of one process, each over a firewall and a store of its
// own, sharing a real redis-server on a Unix socket: bans, lifts, failure
// counts, outages and what comes from the server. The registries run on the
// sped-up clock (their worker's minute is half a second); Redis, and every
// bound of these tests, on the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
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
    explicit fake(std::shared_ptr<host_firewall> s) : s(std::move(s)) {}
    std::size_t batch_limit() const override { return 1000; }
    bool ensure(const std::vector<ban_request>&) override { return true; }
    bool ban(const std::vector<ban_request>& batch) override {
        std::lock_guard<std::mutex> guard(s->lock);
        ++s->commands;
        for (const auto& b : batch) s->banned.insert(b.address);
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
};

// Polls on the real clock: what a fleet promises is in real seconds.
bool soon(const std::function<bool()>& done, double seconds = 10) {
    const std::int64_t until = orvane::detail::real_ms() + static_cast<std::int64_t>(seconds * 1000);
    while (!done()) {
        if (orvane::detail::real_ms() > until) return false;
        orvane::detail::real_pause(5);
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
        std::istringstream in(read_file(store));
        orvane::detail::read_store(in, [&](const std::string& a, std::int64_t) { out.insert(a); });
        return out;
    }
};

class fleet : public ::testing::Test {
protected:
    temp_dir dir;
    std::unique_ptr<redis_server> server;
    std::vector<std::unique_ptr<host>> hosts;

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
                                                           std::make_unique<fake>(h.fw));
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

TEST_F(fleet, a_ban_on_one_host_is_in_force_on_every_host_and_lifted_everywhere) {
    start_all();
    for (const std::string ip : {"203.0.113.7", "2001:db8::7"}) {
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
    for (std::size_t i : {1, 2}) EXPECT_EQ(hosts[i]->fw->commands, 2 * 2) << i;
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
    start_all(1);
    const std::string ip = "203.0.113.20";
    ASSERT_TRUE(r(1).ban(ip));
    ASSERT_TRUE(soon([&] { return everywhere(ip); }));
    // A minute of the registries' clock: half a real second, and a pass.
    EXPECT_TRUE(soon([&] { return nowhere(ip); }, 20));
    for (auto& h : hosts) {
        // Told after the fact: the lift is visible first.
        EXPECT_TRUE(soon(
            [&] { return has_event(*h, sentrel::event::kind::lift, sentrel::event::reason::expiry, ip); }));
    }
    EXPECT_TRUE(soon([&] { return shared(ip).empty(); }));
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
    for (const std::string bad :
         {"203.0.113.60; reboot", "$(reboot)", "203.0.113.0/24", "fd00::/64", "", "not an address"}) {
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
        // Reads until `enough` or the end of the output.
        const auto read_until = [&](const auto& enough) {
            char buf[4096];
            for (ssize_t n; !enough() && (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
        };
        // Every other kill waits for a first ban, however slow the start on
        // a loaded machine, so that some kills land among acknowledged bans.
        if (trial % 2 == 1) read_until([&] { return out.find('\n') != std::string::npos; });
        orvane::detail::real_pause(100 + 50 * trial);
        ::kill(pid, SIGKILL);
        read_until([] { return false; });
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
