// A highly available fleet on real packets: scripts/sandbox --hosts 3
// --services 6 gives each host and each server a network namespace of its
// own. Services 1 to 3 are a Redis master and its two replicas, 4 to 6 the
// sentinels watching them; each host runs sentrel-fleet-host on its own
// nftables with `sentinel://` naming the three sentinels, and every byte
// between a host and a server crosses the sandbox's bridge. Real clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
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
using testing_support::redis_server;

// Host indices in the code start at 0 while printed names start at 1: hosts[2] is host 3. The
// expected reach vectors hold three booleans, so another count here means rewriting them.
constexpr int host_count = 3;
constexpr int service_count = 6;  // three Redis servers, three sentinels
constexpr int redis_port = 6379;
constexpr int sentinel_port = 26379;
const std::string fleet_name = "sandbox";
const std::string master_name = "m";
// Its own table, never the registry's: the silence between one host and
// every server, dropped both ways without a reset.
const std::string black_hole_table = "inet sandbox_black_hole";

// SetUp brings up the Redis servers and sentinels but no host: each test calls start_all itself
// once that ground is ready. A failed assertion in SetUp skips the test body but not TearDown,
// which therefore has to cope with a half-built fleet.
class sentinel_fleet : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(env("SANDBOX_SERVICES"), std::to_string(service_count))
            << "run inside scripts/sandbox --hosts 3 --services 6";
        // Deleting the black hole's table as well keeps a run that ended in mid-silence from
        // cutting a host off in this one.
        auto taken = take_hosts(host_count, {"inet sentrel", black_hole_table});
        ASSERT_EQ(taken.why, "");
        ns = std::move(taken.ns);
        host4 = std::move(taken.host4);
        // Services are numbered from 1 in the environment and from 0 here: service4[0] is the
        // first master, 1 and 2 its replicas, 3 to 5 the sentinels.
        for (int i = 1; i <= service_count; ++i) {
            const auto n = std::to_string(i);
            service_ns.push_back(env(("SANDBOX_SERVICE_NS_" + n).c_str()));
            service4.push_back(env(("SANDBOX_SERVICE4_" + n).c_str()));
        }
        client4 = env("SANDBOX_CLIENT4");
        extra4 = words(env("SANDBOX_EXTRA4"));
        // The tests reach as far as extra4[14], and need addresses that no ban has touched yet.
        ASSERT_GE(extra4.size(), 20u);
        char tmpl[] = "/tmp/sentrel-sentinelsb.XXXXXX";
        // mkdtemp writes the final name into the array it is given. `dir` is set only after it
        // succeeds, so TearDown never removes a directory that was not made here.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;

        for (int i = 0; i < 3; ++i) {
            redis_server::config c;
            c.port = redis_port;
            c.bind = service4[i];
            c.netns = service_ns[i];
            c.lines = {"protected-mode no"};
            if (i > 0) c.lines.push_back("replicaof " + service4[0] + " " + std::to_string(redis_port));
            servers.push_back(std::make_unique<redis_server>(c));
        }
        // The sentinels start only after both replicas hold the master's data, so either of them
        // is fit to be promoted.
        for (int i = 1; i < 3; ++i) {
            ASSERT_TRUE(wait_for(
                [&] {
                    return servers[i]->command({"INFO", "replication"}).find("master_link_status:up") !=
                           std::string::npos;
                },
                30s))
                << "replica " << i << " never synchronised: " << servers[i]->log();
        }
        for (int i = 3; i < service_count; ++i) {
            redis_server::config c;
            c.port = sentinel_port;
            c.sentinel = true;
            c.netns = service_ns[i];
            // Two of the three sentinels must agree that the master is down, which they may think
            // after 1 s without a valid answer. The short failover timeout matters when a first
            // attempt fails: a sentinel waits twice that long, 10 s here, before it tries the same
            // master again, which still fits the test's 30 s wait.
            c.lines = {"bind " + service4[i], "protected-mode no",
                       "sentinel monitor " + master_name + " " + service4[0] + " " +
                           std::to_string(redis_port) + " 2",
                       "sentinel down-after-milliseconds " + master_name + " 1000",
                       "sentinel failover-timeout " + master_name + " 5000"};
            sentinels.push_back(std::make_unique<redis_server>(c));
        }
        // Each sentinel knows both replicas and both other sentinels (they
        // meet through the master every two seconds): a failover can start.
        for (auto& s : sentinels) {
            // Declared outside the lambda so that a failure prints the last replies seen.
            std::string quorum, replicas;
            ASSERT_TRUE(wait_for(
                [&] {
                    quorum = s->command({"SENTINEL", "ckquorum", master_name});
                    replicas = s->command({"SENTINEL", "replicas", master_name});
                    // The count of usable sentinels includes the one asked, so 3 means that it has
                    // found both others. Each replica's map has one field called "name", so two
                    // such lines are two replicas.
                    return quorum.rfind("OK 3 usable", 0) == 0 && count_lines(replicas, "name") == 2;
                },
                40s))
                << quorum << "\n"
                << replicas << "\n"
                << s->log();
        }
    }

    // Everything goes in the reverse order of its start: hosts, then the sentinels, then the
    // servers they watch.
    void TearDown() override {
        hosts.clear();
        sentinels.clear();
        servers.clear();
        // The table is there only if a test stopped during the silence, so the error of a delete
        // that finds none is thrown away.
        for (const auto& n : ns)
            output_of("ip netns exec " + n + " nft delete table " + black_hole_table + " 2>/dev/null");
        if (!dir.empty()) output_of("rm -rf " + dir);
    }

    // How many lines of `text` are exactly `line` (redis-cli prints a
    // sentinel's maps one field a line).
    static int count_lines(const std::string& text, const std::string& line) {
        std::istringstream in(text);
        int n = 0;
        // The comparison adds 1 or 0. Whole lines are compared, so a longer field that merely
        // contains `line` is not counted.
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }

    std::string sentinel_list() const {
        std::string list;
        for (int i = 3; i < service_count; ++i) {
            list += (list.empty() ? "" : ",") + service4[i] + ":" + std::to_string(sentinel_port);
        }
        return "sentinel://" + list + "/" + master_name;
    }

    // `hosts` must already have a slot i. Bans last 60 minutes, far longer than a test, so none
    // expires while it is being counted.
    void start_host(int i, unsigned fail_limit) {
        hosts[i] = std::make_unique<host_process>(
            ns[i], std::vector<std::string>{"--store", dir + "/host" + std::to_string(i + 1) + ".db",
                                            "--redis", sentinel_list(), "--fleet", fleet_name, "--firewall",
                                            "nft", "--ban-minutes", "60", "--fail-minutes", "30",
                                            "--fail-limit", std::to_string(fail_limit)});
    }

    void start_all(unsigned fail_limit = 3) {
        hosts.resize(host_count);
        for (int i = 0; i < host_count; ++i) start_host(i, fail_limit);
        ASSERT_TRUE(all_in_fleet(30s));
    }

    // All hosts must be in the fleet within one pass of the poll, not merely each at some time.
    // Every slot is dereferenced, so start_host must have filled them all.
    bool all_in_fleet(std::chrono::milliseconds limit) {
        return wait_for(
            [&] {
                for (auto& h : hosts)
                    if (!h->in_fleet()) return false;
                return true;
            },
            limit);
    }

    // The Redis server (0 to 2) that the first sentinel names as master.
    int named_master() {
        // The reply is the address, then the port. An empty reply or an address that is none of
        // the three servers gives -1, so callers looking for a promoted replica test for > 0.
        const auto w = words(sentinels[0]->command({"SENTINEL", "get-master-addr-by-name", master_name}));
        for (int i = 0; i < 3 && !w.empty(); ++i)
            if (w[0] == service4[i]) return i;
        return -1;
    }

    bool holds(int server, const std::string& ip) {
        // ZSCORE prints nothing for an address that is not in the set, so any output counts as
        // held.
        return !servers[server]->command({"ZSCORE", fleet_name + ":bans", ip}).empty();
    }

    std::set<std::string> shared_bans(int server) {
        const auto w = words(servers[server]->command({"ZRANGE", fleet_name + ":bans", "0", "-1"}));
        return {w.begin(), w.end()};
    }

    // Whether `src` reaches each host, tried at once.
    std::vector<bool> reach(const std::string& src) { return reach_each(src, host4); }

    // Silences host i's traffic with every server both ways, or ends it.
    void black_hole(int i, bool on) {
        // The set takes in all six services, sentinels too, so the host can neither reach the
        // master nor ask who it is. Client addresses are not in it, which is why reach() still
        // works on a silenced host.
        std::string set;
        for (const auto& a : service4) set += (set.empty() ? "" : ", ") + a;
        // Outgoing packets are matched by destination and incoming ones by source. A drop is final
        // whatever other chains accept, and it sends nothing back: connections stay open and the
        // host can notice only by waiting in vain.
        const std::string rules =
            "table " + black_hole_table + " {\n" +
            "chain out { type filter hook output priority -10; ip daddr { " + set + " } drop; }\n" +
            "chain in { type filter hook input priority -10; ip saddr { " + set + " } drop; }\n}\n";
        if (on) {
            std::ofstream(dir + "/black-hole.nft") << rules << "\n";
            // nft is silent on success, so the output is exactly "ok"; otherwise its error text
            // appears in the failure. An assertion here leaves only this helper, hence the
            // ASSERT_NO_FATAL_FAILURE around the calls.
            ASSERT_EQ(
                output_of("ip netns exec " + ns[i] + " nft -f " + dir + "/black-hole.nft 2>&1 && echo ok"),
                "ok\n");
        } else {
            ASSERT_EQ(output_of("ip netns exec " + ns[i] + " nft delete table " + black_hole_table +
                                " 2>&1 && echo ok"),
                      "ok\n");
        }
    }

    std::vector<std::string> ns, host4, service_ns, service4, extra4;
    std::string client4, dir;
    // servers[i] runs at service4[i], but sentinels[i] at service4[i + 3].
    std::vector<std::unique_ptr<redis_server>> servers, sentinels;
    std::vector<std::unique_ptr<host_process>> hosts;
};

// Delays from `from` to each other host's "ban" event for `ip`, waiting up
// to `limit` for each; a missing one fails the test.
std::vector<std::int64_t> spread(std::vector<std::unique_ptr<host_process>>& hosts, int from,
                                 const std::string& ip, std::int64_t since, std::chrono::milliseconds limit) {
    // `since` must be on the same clock as the events. Hosts are waited for in turn, yet the
    // delays come from the events' own times, so a slow first host does not lengthen the second's.
    std::vector<std::int64_t> delays;
    for (int i = 0; i < static_cast<int>(hosts.size()); ++i) {
        if (i == from) continue;
        const auto e = hosts[i]->wait_event("ban", ip, limit);
        EXPECT_TRUE(e) << "host " << i + 1 << " never applied " << ip;
        if (e) delays.push_back(e->at_us - since);
    }
    return delays;
}

TEST_F(sentinel_fleet, a_ban_at_the_masters_death_holds_everywhere_within_15_s_and_later_bans_spread_in_1_s) {
    start_all();
    ASSERT_EQ(reach(client4), (std::vector<bool>{true, true, true}));
    ASSERT_EQ(named_master(), 0);

    // Taken before the stop, so every delay measured from it includes the time the stop itself
    // takes.
    const auto killed = now_us();
    servers[0]->stop();
    const auto [banned, at] = hosts[0]->call("ban " + client4);
    ASSERT_TRUE(banned);
    std::printf("the ban at the kill returned in %s\n", milliseconds(at - killed).c_str());
    EXPECT_LT(at - killed, 1000000) << "the ban waited on the dead master";

    // The new master is whichever replica the sentinels promote: the ban is
    // "shared on it" once it is in its set of bans.
    std::optional<std::int64_t> promoted, shared;
    int new_master = -1;
    // Polls keep what earlier ones found: the promotion is recorded once, and only then is the new
    // master asked for the ban. If time runs out, the assertions below tell which stage was not
    // reached.
    const bool done = wait_for(
        [&] {
            if (!promoted && named_master() > 0) {
                promoted = now_us();
                new_master = named_master();
            }
            if (new_master > 0 && !shared && holds(new_master, client4)) shared = now_us();
            return shared && !hosts[1]->events_of("ban", client4).empty() &&
                   !hosts[2]->events_of("ban", client4).empty();
        },
        30s);
    ASSERT_TRUE(promoted) << "no replica was promoted: " << sentinels[0]->log();
    std::printf("sentinels named replica %d master %s after the kill\n", new_master,
                milliseconds(*promoted - killed).c_str());
    ASSERT_TRUE(shared) << "the ban never reached the new master";
    std::printf("kill -> first shared ban on the new master: %s\n", milliseconds(*shared - killed).c_str());
    ASSERT_TRUE(done);
    // Host 1 made the ban and is skipped. The reason "fleet" shows that the others got it through
    // the shared set and not by a ban of their own.
    for (int i = 1; i < host_count; ++i) {
        const auto e = hosts[i]->events_of("ban", client4).front();
        EXPECT_EQ(e.reason, "fleet") << "host " << i + 1;
        std::printf("host %d applied the ban at the kill %s after the kill\n", i + 1,
                    milliseconds(e.at_us - killed).c_str());
        EXPECT_LT(e.at_us - killed, 15000000) << "host " << i + 1;
    }
    EXPECT_EQ(reach(client4), (std::vector<bool>{false, false, false}));

    // After the failover: each host in the fleet again, over the new master.
    ASSERT_TRUE(all_in_fleet(30s));
    std::vector<std::int64_t> delays;
    // The hosts take turns, four bans each, so every one of them is tested as sender over the new
    // master. Two receivers for each of 12 bans give 24 delays, and the median is the one at index
    // 12 once sorted.
    for (int k = 0; k < 12; ++k) {
        const auto& ip = extra4[k];
        const int from = k % host_count;
        const auto [ok, t] = hosts[from]->call("ban " + ip);
        ASSERT_TRUE(ok) << ip;
        const auto d = spread(hosts, from, ip, t, 5s);
        delays.insert(delays.end(), d.begin(), d.end());
    }
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    std::printf("after the failover, over %zu applications: median %s, max %s\n", delays.size(),
                milliseconds(delays[delays.size() / 2]).c_str(), milliseconds(delays.back()).c_str());
    // The median, not each one: a loaded machine may stall one of them.
    EXPECT_LT(delays[delays.size() / 2], 1000000);
    EXPECT_EQ(reach(extra4[11]), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(reach(extra4[12]), (std::vector<bool>{true, true, true})) << "a neighbour is refused";
    // The client's ban at the kill plus the twelve after it: none lost in the failover, on the
    // server or in any host's nftables.
    EXPECT_EQ(shared_bans(new_master).size(), 13u);
    for (int i = 0; i < host_count; ++i) {
        EXPECT_EQ(nft_entries(ns[i]).size(), 13u) << "host " << i + 1;
    }
}

TEST_F(sentinel_fleet, a_host_cut_off_in_silence_bans_and_fails_at_once_and_catches_up_after_the_heal) {
    start_all();
    // A ban that spreads first proves the path worked, so what fails to cross later is due to the
    // black hole. Only the number of delays is used here, not their size.
    ASSERT_TRUE(hosts[0]->call("ban " + extra4[0]).first);
    ASSERT_EQ(spread(hosts, 0, extra4[0], now_us(), 5s).size(), 2u);

    ASSERT_NO_FATAL_FAILURE(black_hole(2, true));
    const auto silent = now_us();
    // Host 3's own, made while nothing it sends is answered.
    std::int64_t slowest_ban = 0, slowest_fail = 0;
    // Bans go to extra4[1] to [4] and failures to extra4[11] to [14]. One failure per address
    // stays under the limit of 3, so no failure turns into a ban. The slowest call is kept, since
    // not even one may wait for the servers.
    for (int k = 1; k <= 4; ++k) {
        auto t0 = now_us();
        const auto [banned, t1] = hosts[2]->call("ban " + extra4[k]);
        EXPECT_TRUE(banned) << extra4[k];
        slowest_ban = std::max(slowest_ban, t1 - t0);
        t0 = now_us();
        const auto [failed, t2] = hosts[2]->call("fail " + extra4[10 + k]);
        EXPECT_TRUE(failed) << extra4[10 + k];
        slowest_fail = std::max(slowest_fail, t2 - t0);
        EXPECT_TRUE(hosts[2]->call("banned " + extra4[k]).first) << extra4[k];
    }
    std::printf("silent: slowest ban %s, slowest fail %s\n", milliseconds(slowest_ban).c_str(),
                milliseconds(slowest_fail).c_str());
    EXPECT_LT(slowest_ban, 1000000);
    EXPECT_LT(slowest_fail, 1000000);
    // The others', made meanwhile.
    ASSERT_TRUE(hosts[0]->call("ban " + extra4[5]).first);
    ASSERT_TRUE(hosts[1]->call("ban " + extra4[6]).first);
    ASSERT_TRUE(wait_for([&] { return !hosts[2]->in_fleet(); }, 20s)) << "host 3 never noticed the silence";
    std::printf("host 3 knew it was alone %s after the silence began\n",
                milliseconds(now_us() - silent).c_str());
    // Nothing crossed: the silence is real.
    EXPECT_FALSE(hosts[2]->call("banned " + extra4[5]).first);
    EXPECT_FALSE(hosts[0]->call("banned " + extra4[1]).first);
    // Host 3 enforces its own ban on packets while cut off; the other two still let the address
    // in.
    EXPECT_EQ(reach(extra4[1]), (std::vector<bool>{true, true, false}));

    ASSERT_NO_FATAL_FAILURE(black_hole(2, false));
    const auto healed = now_us();
    // Both directions count: host 3 must have the bans of hosts 1 and 2, and each of them all four
    // of host 3's.
    const auto caught_up = [&] {
        const auto third = hosts[2]->list();
        if (!third.count(extra4[5]) || !third.count(extra4[6])) return false;
        for (int i = 0; i < 2; ++i) {
            const auto other = hosts[i]->list();
            for (int k = 1; k <= 4; ++k)
                if (!other.count(extra4[k])) return false;
        }
        return true;
    };
    const bool in_time = wait_for(caught_up, 5s);
    std::printf("every host held every ban %s after the heal\n", milliseconds(now_us() - healed).c_str());
    // The second, longer wait separates bans that came late, which fail the check below, from bans
    // that never came, which end the test here.
    ASSERT_TRUE(in_time || wait_for(caught_up, 20s)) << "the bans never crossed after the heal";
    EXPECT_TRUE(in_time) << "the bans crossed, but later than 5 s after the heal";
    // These cover each host that banned during the silence, with the first and last of host 3's
    // four.
    for (const auto& ip : {extra4[1], extra4[4], extra4[5], extra4[6]}) {
        EXPECT_EQ(reach(ip), (std::vector<bool>{false, false, false})) << ip;
    }
    EXPECT_TRUE(wait_for([&] { return hosts[2]->in_fleet(); }, 10s));
}

}  // namespace
