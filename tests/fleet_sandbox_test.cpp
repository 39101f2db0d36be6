// A fleet of three real hosts: scripts/sandbox --hosts 3 gives each its own
// namespace, nftables and listener; each runs sentrel-fleet-host there, all
// sharing a redis-server of the test's own on a Unix socket, and the client
// namespace connects to each for real. On the real clock throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_host_process.h"
#include "redis_support.h"
#include "sandbox_support.h"

namespace {

using namespace fleet_sandbox;
using namespace sandbox_support;
using namespace std::chrono_literals;
using testing_support::redis_server;

constexpr int host_count = 3;
const std::string fleet_name = "sandbox";
const std::string fleet_user = "fleet";
const std::string fleet_password = "a-password-of-the-tests";

// The addresses one host's ufw denies: the last word of each DENY rule.
std::set<std::string> ufw_entries(const std::string& ns) {
    std::istringstream in(output_of("ip netns exec " + ns + " ufw status 2>/dev/null"));
    std::set<std::string> found;
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        if (std::find(w.begin(), w.end(), "DENY") != w.end()) found.insert(w.back());
    }
    return found;
}

class fleet_fixture : public ::testing::Test {
public:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // One sandbox may serve several cases: start from no table at all.
        auto taken = take_hosts(host_count);
        ASSERT_EQ(taken.why, "");
        ns = std::move(taken.ns);
        host4 = std::move(taken.host4);
        client4 = env("SANDBOX_CLIENT4");
        extra4 = words(env("SANDBOX_EXTRA4"));
        ASSERT_GE(extra4.size(), 30u);
        char tmpl[] = "/tmp/sentrel-fleetsb.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        password_file = dir + "/password";
        std::ofstream(password_file) << fleet_password << "\n";
        ::chmod(password_file.c_str(), 0600);
        redis = std::make_unique<redis_server>(redis_server::config{
            {"user " + fleet_user + " on >" + fleet_password + " resetkeys ~" + fleet_name +
             ":* resetchannels &" + fleet_name +
             ":* -@all +@read +@write +@pubsub +@transaction +@scripting +ping +acl|whoami +auth +hello"}});
        for (int i = 0; i < host_count; ++i) {
            ASSERT_TRUE(wait_for([&] { return connects(client4, host4[i]); }, 20s))
                << "the client does not reach host " << i + 1;
        }
    }

    void TearDown() override {
        hosts.clear();
        redis.reset();
        if (!dir.empty()) output_of("rm -rf " + dir);
    }

    std::set<std::string> firewall_entries(const std::string& host_ns) const {
        return backend == "ufw" ? ufw_entries(host_ns) : nft_entries(host_ns);
    }

    std::string store(int i) const { return dir + "/host" + std::to_string(i + 1) + ".db"; }

    void start_host(int i, unsigned ban_minutes = 60, unsigned fail_limit = 3) {
        hosts[i] = std::make_unique<host_process>(
            ns[i],
            std::vector<std::string>{"--store", store(i), "--redis", redis->address(), "--fleet", fleet_name,
                                     "--firewall", backend, "--ban-minutes", std::to_string(ban_minutes),
                                     "--fail-minutes", "30", "--fail-limit", std::to_string(fail_limit),
                                     "--user", fleet_user, "--password-file", password_file});
    }

    // Starts every host and waits until each is in the fleet.
    void start_all(unsigned ban_minutes = 60, unsigned fail_limit = 3) {
        hosts.resize(host_count);
        for (int i = 0; i < host_count; ++i) start_host(i, ban_minutes, fail_limit);
        for (int i = 0; i < host_count; ++i) {
            ASSERT_TRUE(wait_for([&] { return hosts[i]->in_fleet(); }, 15s))
                << "host " << i + 1 << " never joined";
        }
    }

    // Whether `src` reaches each host, tried at once.
    std::vector<bool> reach(const std::string& src) { return reach_each(src, host4); }

    std::set<std::string> shared_bans() {
        const auto w = words(redis->command({"ZRANGE", fleet_name + ":bans", "0", "-1"}));
        return {w.begin(), w.end()};
    }

    std::vector<std::string> ns, host4, extra4;
    std::string client4, dir, password_file;
    std::unique_ptr<redis_server> redis;
    std::vector<std::unique_ptr<host_process>> hosts;
    std::string backend = "nft";
};

using fleet = fleet_fixture;

TEST_F(fleet, a_ban_on_one_host_refuses_the_client_at_the_others_within_a_second) {
    start_all();
    ASSERT_EQ(reach(client4), (std::vector<bool>{true, true, true}));
    const auto [banned, at] = hosts[0]->call("ban " + client4);
    ASSERT_TRUE(banned);
    for (int i = 1; i < host_count; ++i) {
        const auto e = hosts[i]->wait_event("ban", client4, 5s);
        ASSERT_TRUE(e) << "host " << i + 1 << " never applied the ban";
        EXPECT_EQ(e->reason, "fleet");
        EXPECT_LT(e->at_us - at, 1000000) << "host " << i + 1 << " took " << milliseconds(e->at_us - at);
        std::printf("host %d applied the ban %s after host 1's ban returned\n", i + 1,
                    milliseconds(e->at_us - at).c_str());
    }
    for (int i = 0; i < host_count; ++i) {
        EXPECT_EQ(firewall_entries(ns[i]), std::set<std::string>{client4}) << "host " << i + 1;
        EXPECT_TRUE(hosts[i]->call("banned " + client4).first) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(reach(extra4[0]), (std::vector<bool>{true, true, true})) << "a neighbour is refused";

    // More bans from each host in turn, to see the spread.
    std::vector<std::int64_t> delays;
    for (int k = 0; k < 30; ++k) {
        const auto& ip = extra4[k];
        const int from = k % host_count;
        const auto [ok, t] = hosts[from]->call("ban " + ip);
        ASSERT_TRUE(ok) << ip;
        for (int i = 0; i < host_count; ++i) {
            if (i == from) continue;
            const auto e = hosts[i]->wait_event("ban", ip, 5s);
            ASSERT_TRUE(e) << "host " << i + 1 << " never applied " << ip;
            delays.push_back(e->at_us - t);
        }
    }
    std::sort(delays.begin(), delays.end());
    std::printf("propagation over %zu applications: median %s, max %s\n", delays.size(),
                milliseconds(delays[delays.size() / 2]).c_str(), milliseconds(delays.back()).c_str());
    // Reported, not bounded one by one: a loaded machine may stall one of
    // ninety; the median says whether the fleet keeps its second.
    EXPECT_LT(delays[delays.size() / 2], 1000000);
    EXPECT_EQ(shared_bans().size(), 31u);
}

TEST_F(fleet, one_failure_on_each_host_reaches_a_limit_of_three_and_bans_everywhere_once) {
    start_all(60, 3);
    EXPECT_TRUE(hosts[0]->call("fail " + client4).first);
    EXPECT_TRUE(hosts[1]->call("fail " + client4).first);
    for (int i = 0; i < host_count; ++i) {
        EXPECT_FALSE(hosts[i]->call("banned " + client4).first) << "two failures banned at host " << i + 1;
    }
    EXPECT_TRUE(hosts[2]->call("fail " + client4).first);
    EXPECT_TRUE(hosts[2]->call("banned " + client4).first)
        << "the limit-th failure did not ban where it came";
    for (int i = 0; i < host_count; ++i) {
        ASSERT_TRUE(hosts[i]->wait_event("ban", client4, 5s)) << "host " << i + 1 << " never banned";
    }
    // Late copies would come within this.
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < host_count; ++i) {
        const auto bans = hosts[i]->events_of("ban", client4);
        ASSERT_EQ(bans.size(), 1u) << "host " << i + 1 << " banned more than once";
        EXPECT_EQ(bans[0].reason, i == 2 ? "failures" : "fleet") << "host " << i + 1;
        EXPECT_EQ(firewall_entries(ns[i]), std::set<std::string>{client4}) << "host " << i + 1;
        EXPECT_EQ(stored_addresses(store(i)), std::multiset<std::string>{client4}) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));
}

// On either firewall (ufw's commands take a good part of a second each, and
// the three hosts' commands take turns): a ban, its lift on demand from
// another host, and a ban again, each in force at every host.
class fleet_on : public fleet_fixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        backend = GetParam();
        fleet_fixture::SetUp();
    }
};

TEST_P(fleet_on, a_lift_on_demand_lets_the_client_in_everywhere_and_a_later_ban_holds_again) {
    start_all();
    const auto everywhere = [&](const std::string& kind, std::size_t count) {
        return wait_for(
            [&] {
                for (const auto& h : hosts)
                    if (h->events_of(kind, client4).size() < count) return false;
                return true;
            },
            20s);
    };
    ASSERT_TRUE(hosts[0]->call("ban " + client4).first);
    ASSERT_TRUE(everywhere("ban", 1)) << "a host never applied the ban";
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));

    ASSERT_TRUE(hosts[1]->call("lift " + client4).first);
    ASSERT_TRUE(everywhere("lift", 1)) << "a host never lifted";
    for (int i = 0; i < host_count; ++i) {
        EXPECT_EQ(hosts[i]->events_of("lift", client4)[0].reason, i == 1 ? "on_demand" : "fleet")
            << "host " << i + 1;
        EXPECT_FALSE(hosts[i]->call("banned " + client4).first) << "host " << i + 1;
        EXPECT_EQ(firewall_entries(ns[i]), std::set<std::string>{}) << "host " << i + 1;
        EXPECT_EQ(stored_addresses(store(i)), std::multiset<std::string>{}) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{true, true, true}));

    // The fleet's memory of the lift must not stand in the way of a new ban.
    ASSERT_TRUE(hosts[2]->call("ban " + client4).first);
    ASSERT_TRUE(everywhere("ban", 2)) << "a host never applied the second ban";
    for (int i = 0; i < host_count; ++i) {
        EXPECT_EQ(firewall_entries(ns[i]), std::set<std::string>{client4}) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));
}

INSTANTIATE_TEST_SUITE_P(firewalls, fleet_on, ::testing::Values("nft", "ufw"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// A one-minute ban on the real clock: each host's worker lifts its copy at the
// first pass past the end, and the first lift wakes the others.
TEST_F(fleet, expiry_lifts_everywhere) {
    start_all(1);
    const auto [banned, at] = hosts[1]->call("ban " + client4);
    ASSERT_TRUE(banned);
    for (int i = 0; i < host_count; ++i) ASSERT_TRUE(hosts[i]->wait_event("ban", client4, 5s));
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));
    for (int i = 0; i < host_count; ++i) {
        const auto lift = hosts[i]->wait_event("lift", client4, 150s);
        ASSERT_TRUE(lift) << "host " << i + 1 << " never lifted";
        const auto after = lift->at_us - at;
        std::printf("host %d lifted %s after the ban (%s)\n", i + 1, milliseconds(after).c_str(),
                    lift->reason.c_str());
        // The ban time is in whole seconds, taken before the reply: up to
        // a second and a bit early.
        EXPECT_GE(after, 58000000) << "host " << i + 1 << " lifted before the ban's length";
        EXPECT_LE(after, 125000000) << "host " << i + 1 << " lifted late";
    }
    for (int i = 0; i < host_count; ++i) {
        EXPECT_EQ(hosts[i]->list(), std::set<std::string>{}) << "host " << i + 1;
        EXPECT_EQ(stored_addresses(store(i)), std::multiset<std::string>{}) << "host " << i + 1;
        EXPECT_EQ(firewall_entries(ns[i]), std::set<std::string>{}) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{true, true, true}));
}

TEST_F(fleet, a_ban_made_while_redis_is_down_reaches_every_host_once_it_is_back_empty) {
    start_all();
    redis->stop();
    const auto down = std::chrono::steady_clock::now();
    const auto before = now_us();
    const auto [banned, at] = hosts[1]->call("ban " + client4);
    EXPECT_TRUE(banned) << "host 2 refused to ban alone";
    std::printf("the ban took %s with Redis down\n", milliseconds(at - before).c_str());
    std::this_thread::sleep_until(down + 10s);
    EXPECT_FALSE(hosts[0]->call("banned " + client4).first) << "host 1 banned with no Redis";
    redis->start();
    const auto up = std::chrono::steady_clock::now();
    const bool everywhere = wait_for(
        [&] {
            for (int i = 0; i < host_count; ++i)
                if (!hosts[i]->call("banned " + client4).first) return false;
            return shared_bans().count(client4) == 1;
        },
        5s);
    std::printf("every host and Redis held the ban %s after Redis came back\n",
                milliseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - up)
                                 .count())
                    .c_str());
    ASSERT_TRUE(everywhere) << "Redis lists " << shared_bans().size() << " bans";
    for (int i = 0; i < host_count; ++i) {
        EXPECT_EQ(firewall_entries(ns[i]), std::set<std::string>{client4}) << "host " << i + 1;
        EXPECT_TRUE(hosts[i]->in_fleet()) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));
}

// Host 3 dies (SIGKILL) at a different moment of a ban in each round, and is
// started again over the same store; `check` sees each round's outcome once
// every host and Redis list the same bans.
template <class F>
void kill_host_3_in_bans(fleet_fixture& f, F check) {
    f.start_all();
    // A ban takes a few milliseconds here: kills 0.2 ms apart fall before,
    // between and after its store line, its element and its publication.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto& ip = f.extra4[round];
        f.hosts[2]->send("ban " + ip);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
        f.hosts[2]->kill();
        f.start_host(2);
        ASSERT_TRUE(wait_for([&] { return f.hosts[2]->in_fleet(); }, 15s)) << "host 3 never joined again";
        std::vector<std::set<std::string>> seen(host_count);
        const bool agree = wait_for(
            [&] {
                for (int i = 0; i < host_count; ++i) seen[i] = f.hosts[i]->list();
                return seen[0] == seen[1] && seen[1] == seen[2] && seen[0] == f.shared_bans();
            },
            10s);
        EXPECT_TRUE(agree) << "hosts list " << seen[0].size() << ", " << seen[1].size() << ", "
                           << seen[2].size() << " bans; Redis " << f.shared_bans().size();
        check(seen);
        std::printf("round %d: %s %s\n", round, ip.c_str(),
                    seen[0].count(ip) ? "banned everywhere" : "banned nowhere");
    }
}

TEST_F(fleet, a_host_killed_in_a_ban_converges_with_no_orphan_rule) {
    kill_host_3_in_bans(*this, [&](const std::vector<std::set<std::string>>&) {
        for (int i = 0; i < host_count; ++i) {
            const auto stored = stored_addresses(store(i));
            for (const auto& entry : firewall_entries(ns[i])) {
                EXPECT_EQ(stored.count(entry), 1u) << "host " << i + 1 << " has an orphan element " << entry;
            }
        }
    });
}

// The other way round: a ban that the restarted host lists (its store named
// it before the kill), and the fleet enforces, is in its own firewall too.
TEST_F(fleet, a_host_killed_in_a_ban_enforces_every_ban_it_lists_once_back) {
    kill_host_3_in_bans(*this, [&](const std::vector<std::set<std::string>>& seen) {
        for (int i = 0; i < host_count; ++i) {
            const auto elements = firewall_entries(ns[i]);
            for (const auto& entry : seen[i]) {
                EXPECT_EQ(elements.count(entry), 1u)
                    << "host " << i + 1 << " lists " << entry << " unenforced";
            }
        }
    });
}

}  // namespace
