// The registry against a real ufw, with real packets: each suite runs inside
// scripts/sandbox (see firewall.cmake for which rule set), as root in the
// server namespace, and tries connections from the client namespace.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox_support.h"
#include "sentrel/sentrel.h"
#include "ufw.h"

namespace {

using namespace sandbox_support;

// One line of `ufw status numbered`, e.g. "[ 1] Anywhere   DENY IN   10.86.0.2".
struct rule {
    int position;
    bool v6;
    std::string action;  // "DENY" or "ALLOW"
    std::string from;
};

std::vector<rule> firewall_rules() {
    std::vector<rule> rules;
    std::istringstream in(output_of("ufw status numbered"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[", 0) != 0) continue;
        const auto close = line.find(']');
        if (close == std::string::npos) continue;
        rule r;
        r.position = std::atoi(line.c_str() + 1);
        const auto w = words(line.substr(close + 1));
        if (w.size() < 3) continue;
        r.v6 = line.find("(v6)") != std::string::npos;
        r.from = w.back();
        for (const auto& x : w) {
            if (x == "DENY" || x == "ALLOW") r.action = x;
        }
        rules.push_back(r);
    }
    return rules;
}

// The position of the deny rule for `ip`, or 0 when there is none.
int deny_position(const std::vector<rule>& rules, const std::string& ip) {
    for (const auto& r : rules) {
        if (r.action == "DENY" && r.from == ip) return r.position;
    }
    return 0;
}

int count_denies(const std::vector<rule>& rules) {
    int n = 0;
    for (const auto& r : rules) n += r.action == "DENY";
    return n;
}

// The first allow rule of a family, 0 when there is none.
int first_allow(const std::vector<rule>& rules, bool v6) {
    for (const auto& r : rules) {
        if (r.action == "ALLOW" && r.v6 == v6) return r.position;
    }
    return 0;
}

class firewall : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("SANDBOX_SERVER_NS").empty()) GTEST_SKIP() << "not inside scripts/sandbox";
        char tmpl[] = "/tmp/sentrel-fw.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = dir + "/bans.db";
        client4 = env("SANDBOX_CLIENT4");
        client6 = env("SANDBOX_CLIENT6");
        extra4 = words(env("SANDBOX_EXTRA4"));
        extra6 = words(env("SANDBOX_EXTRA6"));
        other6 = env("SANDBOX_OTHER6");
        ASSERT_GE(extra4.size(), 21u);
        ASSERT_GE(extra6.size(), 21u);
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    std::string dir, store, client4, client6, other6;
    std::vector<std::string> extra4, extra6;
};

// Started with "allow 22/tcp" and an allow for the listener: rule 1 is IPv4,
// so an IPv6 insert at position 1 is refused and must fall back.
using typical_server = firewall;

TEST_F(typical_server, bans_of_both_families_refuse_their_packets_only) {
    ASSERT_TRUE(connects(client4));
    ASSERT_TRUE(connects(client6));
    const auto before = firewall_rules();
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(before.front().v6) << "the sandbox should start with an IPv4 rule 1";

    orvane::sentrel registry(60, 30, 3, store);
    EXPECT_TRUE(registry.ban(client4));
    EXPECT_TRUE(registry.ban(client6));
    EXPECT_TRUE(registry.is_banned(client4));
    EXPECT_TRUE(registry.is_banned(client6));

    const auto rules = firewall_rules();
    const int deny4 = deny_position(rules, client4);
    const int deny6 = deny_position(rules, client6);
    EXPECT_NE(deny4, 0) << "no deny rule for " << client4;
    EXPECT_NE(deny6, 0) << "no deny rule for " << client6;
    // First among the rules of its family, so that no allow rule lets it in.
    EXPECT_LT(deny4, first_allow(rules, false));
    EXPECT_LT(deny6, first_allow(rules, true));
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{client4, client6}));

    const auto reach = connects_all({client4, client6, extra4[0], extra6[0]});
    EXPECT_FALSE(reach[0]) << client4 << " still connects";
    EXPECT_FALSE(reach[1]) << client6 << " still connects";
    EXPECT_TRUE(reach[2]) << "the ban of " << client4 << " also blocks " << extra4[0];
    EXPECT_TRUE(reach[3]) << "the ban of " << client6 << " also blocks " << extra6[0];
}

TEST_F(typical_server, repeated_failures_ban_on_the_firewall) {
    orvane::sentrel registry(60, 30, 3, store);
    for (const auto& ip : {extra4[1], extra6[1]}) {
        SCOPED_TRACE(ip);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(registry.fail(ip));
        EXPECT_TRUE(registry.is_banned(ip));
        EXPECT_NE(deny_position(firewall_rules(), ip), 0);
    }
    const auto reach = connects_all({extra4[1], extra6[1]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
}

// ufw normalises what it stores ("fd86:0::2" is listed as "fd86::2") and
// warns on stderr only, so other spellings of an address are still banned,
// refused and lifted by the same text.
TEST_F(typical_server, other_spellings_of_an_address_ban_and_lift) {
    struct spelling {
        std::string text;
        std::string listed;  // as `ufw status` shows it
    };
    const std::vector<spelling> table = {
        {"fd86:0:0::2", client6},
        {"FD86::10", extra6[0]},
        // What a dual-stack socket reports for an IPv4 client: the rule must
        // be IPv4's to meet its packets.
        {"::ffff:" + extra4[2], extra4[2]},
    };
    for (const auto& s : table) {
        SCOPED_TRACE(s.text);
        EXPECT_TRUE(orvane::detail::ufw_insert(s.text));
        EXPECT_NE(deny_position(firewall_rules(), s.listed), 0);
        if (s.listed == client6 || s.listed == extra4[2]) {
            EXPECT_FALSE(connects(s.listed));
        }
        EXPECT_TRUE(orvane::detail::ufw_delete(s.text));
        EXPECT_EQ(deny_position(firewall_rules(), s.listed), 0);
    }
    EXPECT_TRUE(connects(client6));
    EXPECT_TRUE(connects(extra4[2]));
}

// Networks on ufw: an IPv4 network refuses its addresses and not its
// neighbours (the sandbox's clients share one /24: a /28 of them), an IPv6
// one likewise; lifted, they connect again.
TEST_F(typical_server, a_network_ban_refuses_its_addresses_and_not_its_neighbours) {
    // extra4 runs from 10.86.0.10: [6] is .16, [21] is .31, [5] .15, [22] .32.
    ASSERT_EQ(extra4[6], "10.86.0.16");
    orvane::sentrel registry(60, 30, 3, store);
    ASSERT_TRUE(registry.ban("10.86.0.20/28"));
    ASSERT_TRUE(registry.ban("fd86::10/124"));  // fd86::10 to fd86::1f
    EXPECT_NE(deny_position(firewall_rules(), "10.86.0.16/28"), 0);
    EXPECT_NE(deny_position(firewall_rules(), "fd86::10/124"), 0);
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{"10.86.0.16/28", "fd86::10/124"}));
    const auto reach = connects_all(
        {extra4[6], extra4[21], extra4[5], extra4[22], extra6[0], extra6[5], extra6[10], client6});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_TRUE(reach[2]) << "the /28 also blocks " << extra4[5];
    EXPECT_TRUE(reach[3]) << "the /28 also blocks " << extra4[22];
    EXPECT_FALSE(reach[4]);
    EXPECT_FALSE(reach[5]);
    EXPECT_TRUE(reach[6]);
    EXPECT_TRUE(reach[7]);
    EXPECT_FALSE(registry.lift(extra4[6]));  // inside, not banned on its own
    EXPECT_TRUE(registry.lift("10.86.0.16/28"));
    EXPECT_TRUE(registry.lift("fd86::10/124"));
    EXPECT_EQ(deny_position(firewall_rules(), "10.86.0.16/28"), 0);
    EXPECT_TRUE(connects(extra4[6]));
    EXPECT_TRUE(connects(extra6[0]));
}

// Two spellings of one address are two entries and one ufw rule: the second
// ban is confirmed by ufw's "existing rule" answer, and the rule stays until
// the last entry that stands for it is lifted.
TEST_F(typical_server, two_spellings_share_one_rule_until_the_last_lift) {
    const struct {
        std::string first, second, listed;
    } cases[] = {{"::ffff:" + client4, client4, client4},
                 {client6, "FD86::2", client6},
                 {client6, "fd86:0::2", client6}};
    ASSERT_EQ(client6, "fd86::2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        orvane::sentrel registry(60, 30, 3, store);
        ASSERT_TRUE(registry.ban(c.first));
        EXPECT_TRUE(registry.ban(c.second));
        EXPECT_TRUE(registry.is_banned(c.second));
        EXPECT_TRUE(registry.lift(c.first));
        EXPECT_NE(deny_position(firewall_rules(), c.listed), 0) << "lifted while another entry needs it";
        EXPECT_FALSE(connects(c.listed));
        EXPECT_TRUE(registry.lift(c.second));
        EXPECT_EQ(deny_position(firewall_rules(), c.listed), 0);
        EXPECT_TRUE(connects(c.listed));
    }
}

// The bans of one process: its share of targets, from `threads` threads.
int ban_share(const std::string& store, const std::vector<std::string>& targets, std::size_t first,
              std::size_t step, std::size_t threads) {
    orvane::sentrel registry(60, 30, 3, store);
    return ban_in_threads(registry, targets, first, step, threads);
}

// Many bans at once from two threads in each of four processes: ufw reads
// and rewrites its rule files whole, so two overlapping commands, in one
// process or across processes, would lose a rule.
TEST_F(typical_server, concurrent_bans_lose_no_rule) {
    std::vector<std::string> targets;
    for (int i = 2; i < 22; ++i) {
        targets.push_back(extra4[i]);
        targets.push_back(extra6[i]);
    }
    constexpr std::size_t processes = 4;
    constexpr std::size_t threads = 2;
    const auto statuses = in_processes(processes, [&](std::size_t p) {
        return ban_share(store + std::to_string(p), targets, p, processes, threads);
    });
    for (std::size_t p = 0; p < processes; ++p) {
        ASSERT_NE(statuses[p], -1) << "process " << p << " crashed";
        EXPECT_EQ(statuses[p], 0) << "bans refused or unlisted in process " << p;
    }

    const auto rules = firewall_rules();
    EXPECT_EQ(count_denies(rules), static_cast<int>(targets.size()));
    for (const auto& ip : targets) EXPECT_NE(deny_position(rules, ip), 0) << "rule lost for " << ip;
    std::multiset<std::string> stored;
    for (std::size_t p = 0; p < processes; ++p) {
        const auto one = stored_addresses(store + std::to_string(p));
        EXPECT_EQ(one.size(), targets.size() / processes) << "store of process " << p;
        stored.insert(one.begin(), one.end());
    }
    EXPECT_EQ(stored, std::multiset<std::string>(targets.begin(), targets.end()));

    auto sources = targets;
    sources.push_back(extra4.back());  // never banned
    sources.push_back(extra6.back());
    const auto reach = connects_all(sources);
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_FALSE(reach[i]) << targets[i] << " still connects";
    EXPECT_TRUE(reach[targets.size()]);
    EXPECT_TRUE(reach[targets.size() + 1]);
}

// Runs on a clock ten times faster (firewall.cmake): a one-minute ban is
// lifted within about twelve real seconds.
TEST_F(typical_server, expired_bans_are_lifted_and_packets_pass_again) {
    orvane::sentrel registry(1, 30, 3, store);
    ASSERT_TRUE(registry.ban(client4));
    ASSERT_TRUE(registry.ban(client6));
    const auto banned = connects_all({client4, client6});
    ASSERT_FALSE(banned[0]);
    ASSERT_FALSE(banned[1]);

    EXPECT_TRUE(
        wait_until([&] { return !registry.is_banned(client4) && !registry.is_banned(client6); }, 300));
    const auto rules = firewall_rules();
    EXPECT_EQ(deny_position(rules, client4), 0);
    EXPECT_EQ(deny_position(rules, client6), 0);
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>{});
    const auto reach = connects_all({client4, client6});
    EXPECT_TRUE(reach[0]) << client4 << " still refused";
    EXPECT_TRUE(reach[1]) << client6 << " still refused";
}

// Also on the faster clock: the first registry's bans outlive it, and the
// next one over the same store lifts them at its first pass.
TEST_F(typical_server, a_later_registry_lifts_the_bans_of_an_earlier_one) {
    {
        orvane::sentrel first(1, 30, 3, store);
        ASSERT_TRUE(first.ban(client4));
        ASSERT_TRUE(first.ban(client6));
    }
    auto rules = firewall_rules();
    EXPECT_NE(deny_position(rules, client4), 0);
    EXPECT_NE(deny_position(rules, client6), 0);
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{client4, client6}));
    const auto banned = connects_all({client4, client6});
    EXPECT_FALSE(banned[0]);
    EXPECT_FALSE(banned[1]);

    orvane::sentrel second(1, 30, 3, store);
    EXPECT_TRUE(second.is_banned(client4));
    EXPECT_TRUE(second.is_banned(client6));
    EXPECT_TRUE(wait_until([&] { return !second.is_banned(client4) && !second.is_banned(client6); }, 300));
    rules = firewall_rules();
    EXPECT_EQ(deny_position(rules, client4), 0);
    EXPECT_EQ(deny_position(rules, client6), 0);
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>{});
    const auto reach = connects_all({client4, client6});
    EXPECT_TRUE(reach[0]);
    EXPECT_TRUE(reach[1]);
}

// The README's firewall lock for a service that is not root: the group
// sentrel with nobody in it (a group file of this test's mount namespace
// only, tests/launch), then the directory and the lock in this test's /run.
class lock_for_nobody {
public:
    explicit lock_for_nobody(const std::string& dir) : groups(dir + "/group") {
        const std::string cmd = "{ grep -v '^sentrel:' /etc/group; echo sentrel:x:4243:nobody; } >" + groups +
                                " && mount --bind " + groups +
                                " /etc/group && mkdir -p -m 0755 /run/sentrel && install -m 0660 -o root -g "
                                "sentrel /dev/null /run/sentrel/firewall.lock";
        ready = std::system(cmd.c_str()) == 0;
    }
    ~lock_for_nobody() { std::system("umount /etc/group 2>/dev/null"); }
    lock_for_nobody(const lock_for_nobody&) = delete;
    lock_for_nobody& operator=(const lock_for_nobody&) = delete;
    bool ready = false;

private:
    std::string groups;
};

// A program that is not root bans and lifts through the README's sudoers
// rule and lock, and that rule lets it do nothing else.
TEST_F(typical_server, an_unprivileged_user_bans_and_lifts_through_the_sudoers_rule) {
    ASSERT_NE(env("SENTREL_PRIVATE_RUN"), "") << "needs a /run of its own (tests/launch)";
    sudoers_rule rule(dir, SENTREL_SUDOERS, "sentrel");
    ASSERT_TRUE(rule.mounted);
    lock_for_nobody lock(dir);
    ASSERT_TRUE(lock.ready);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    // Exit status: one bit per refused ban.
    EXPECT_EQ(as_nobody([&] {
                  return (orvane::detail::ufw_insert(client4) ? 0 : 1) |
                         (orvane::detail::ufw_insert(client6) ? 0 : 2);
              }),
              0);
    auto rules = firewall_rules();
    EXPECT_NE(deny_position(rules, client4), 0);
    EXPECT_NE(deny_position(rules, client6), 0);
    const auto reach = connects_all({client4, client6});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);

    // Anything but the three shapes for one address is refused, without a
    // prompt (-n) and without a change.
    const std::vector<std::string> refused = {
        "ufw disable",
        "ufw insert 1 deny from any to any",
        "ufw delete deny from 10.86.0.0/24 to any",
        "ufw insert 1 deny from 10.86.0.0/24 to any",
        "ufw insert 1 deny from 10.0.0.0/8 to any",
        "ufw insert 1 deny from 0/0 to any",
        "ufw insert 1 deny from 10/8 to any",
        "ufw insert 1 deny from ::ffff:10.86.0.0/120 to any",
        "ufw insert 1 deny from fd86::/64 to any port 22",
        // Networks are off as shipped: above all no family shut out.
        "ufw prepend deny from fd86::/64 to any",
        "ufw prepend deny from ::/0 to any",
        "ufw insert 1 deny from 0.0.0.0/0 to any",
        "ufw prepend deny from ::ffff:0:0/96 to any",
        "ufw insert 1 deny from fd86::/64/64 to any",
        "ufw insert 1 deny from 10.86.0.3 to any port 22",
        "ufw insert 1 allow from 10.86.0.3 to any",
        "ufw status",
    };
    for (const auto& cmd : refused) {
        SCOPED_TRACE(cmd);
        // 0: refused. 1 would mean sudo ran it.
        EXPECT_EQ(
            as_nobody([&] { return std::system(("sudo -n " + cmd + " >/dev/null 2>&1").c_str()) == 0; }), 0);
    }
    EXPECT_EQ(firewall_rules().size(), rules.size());
    // What sudo would allow, asked without running anything (-l): colons
    // (IPv6) pass, a backslash does not.
    const auto allowed = [&](const std::string& args) {
        return as_nobody([&] {
            return std::system(("sudo -n -l /usr/sbin/ufw " + args + " >/dev/null 2>&1").c_str()) == 0;
        });
    };
    EXPECT_EQ(allowed("insert 1 deny from fd86::2 to any"), 1);
    EXPECT_EQ(allowed("delete deny from 10.86.0.3 to any"), 1);
    EXPECT_EQ(allowed("insert 1 deny from '10.86.0.3\\' to any"), 0);
    EXPECT_EQ(allowed("delete deny from 'fd86:\\:2' to any"), 0);

    EXPECT_EQ(as_nobody([&] {
                  return (orvane::detail::ufw_delete(client4) ? 0 : 1) |
                         (orvane::detail::ufw_delete(client6) ? 0 : 2);
              }),
              0);
    rules = firewall_rules();
    EXPECT_EQ(deny_position(rules, client4), 0);
    EXPECT_EQ(deny_position(rules, client6), 0);
}

// The network rule, shipped commented out, as an operator enables it for the
// lengths the service bans: the lines uncommented as the file says, with its
// example lengths, /64 and /24.
const std::string enable_networks = "/^# Cmnd_Alias SENTREL_UFW_NET/,/^# myserver/ s/^# //";

// Once enabled, it bans and lifts networks of exactly those lengths on the
// real firewall, and nothing that shuts out a family: ::/0, 0.0.0.0/0 and
// ::ffff:0:0/96 change no rule and every client still connects.
TEST_F(typical_server, the_network_rule_once_enabled_allows_only_its_lengths) {
    ASSERT_NE(env("SENTREL_PRIVATE_RUN"), "") << "needs a /run of its own (tests/launch)";
    sudoers_rule rule(dir, SENTREL_SUDOERS, "sentrel", enable_networks);
    ASSERT_TRUE(rule.mounted);
    lock_for_nobody lock(dir);
    ASSERT_TRUE(lock.ready);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const auto sudo = [&](const std::string& args) {
        return as_nobody(
            [&] { return std::system(("sudo -n /usr/sbin/ufw " + args + " >/dev/null 2>&1").c_str()) == 0; });
    };

    const auto before = firewall_rules();
    for (const char* shut_out : {"prepend deny from ::/0 to any", "insert 1 deny from 0.0.0.0/0 to any",
                                 "prepend deny from ::ffff:0:0/96 to any", "delete deny from ::/0 to any"}) {
        EXPECT_EQ(sudo(shut_out), 0) << shut_out << " ran";
    }
    EXPECT_EQ(firewall_rules().size(), before.size());
    auto reach = connects_all({client4, client6, other6});
    EXPECT_EQ(reach, (std::vector<bool>{true, true, true}));

    // The service's own: an IPv6 /64 as ipv6_prefix bans it, an IPv4 /24.
    EXPECT_EQ(as_nobody([&] { return orvane::detail::ufw_insert("fd86::/64") ? 1 : 0; }), 1);
    EXPECT_EQ(sudo("insert 1 deny from 10.86.0.0/24 to any"), 1);
    reach = connects_all({client4, client6, other6});
    EXPECT_EQ(reach, (std::vector<bool>{false, false, true}))
        << "refused: the /24 and the /64, not the next /64";
    EXPECT_EQ(as_nobody([&] { return orvane::detail::ufw_delete("fd86::/64") ? 1 : 0; }), 1);
    EXPECT_EQ(sudo("delete deny from 10.86.0.0/24 to any"), 1);
    EXPECT_EQ(firewall_rules().size(), before.size());
    EXPECT_TRUE(connects(client4));
    EXPECT_TRUE(connects(client6));

    // What sudo would allow, asked without running anything (-l).
    const struct {
        const char* args;
        bool allowed;
    } shapes[] = {
        {"insert 1 deny from fd86::/64 to any", true},
        {"prepend deny from fd86::/64 to any", true},
        {"delete deny from fd86::/64 to any", true},
        {"insert 1 deny from 10.86.0.0/24 to any", true},
        {"prepend deny from 10.86.0.0/24 to any", true},
        {"delete deny from 10.86.0.0/24 to any", true},
        {"insert 1 deny from 10.86.0.3 to any", true},  // addresses as before
        {"prepend deny from ::/0 to any", false},
        {"insert 1 deny from 0.0.0.0/0 to any", false},
        {"prepend deny from ::ffff:0:0/96 to any", false},
        {"insert 1 deny from ::/00 to any", false},
        {"insert 1 deny from 0/0 to any", false},
        {"insert 1 deny from 10/8 to any", false},
        {"insert 1 deny from 10.0.0.0/8 to any", false},
        {"insert 1 deny from 10.86.0.0/2 to any", false},
        {"insert 1 deny from 10.86.0.0/024 to any", false},
        {"insert 1 deny from 10.86.0.0/240 to any", false},
        {"insert 1 deny from fd86::/6 to any", false},
        {"insert 1 deny from fd86::/48 to any", false},
        {"insert 1 deny from fd86::/064 to any", false},
        {"insert 1 deny from fd86::/640 to any", false},
        {"insert 1 deny from ::ffff:10.86.0.0/24 to any", false},
        {"insert 1 deny from fd86::/64/64 to any", false},
        {"insert 1 deny from fd86::/64 to any port 22", false},
        {"insert 1 deny from 10.86.0.0/24 to any port 22", false},
        {"insert 1 allow from 10.86.0.0/24 to any", false},
        {"insert 2 deny from fd86::/64 to any", false},
        {"insert 1 deny from any to any", false},
        {"disable", false},
    };
    for (const auto& shape : shapes) {
        EXPECT_EQ(as_nobody([&] {
                      return std::system(
                                 ("sudo -n -l /usr/sbin/ufw " + std::string(shape.args) + " >/dev/null 2>&1")
                                     .c_str()) == 0;
                  }),
                  shape.allowed ? 1 : 0)
            << shape.args;
    }
}

// A server killed (SIGKILL: the OOM killer, `systemctl kill`) at any moment of
// a ban or a lift leaves its ufw command running to the end. Whatever that
// command makes, the store lists, so a later registry lifts it: never a rule
// in force that no registry knows. On the 10x clock: a pass every 6 s.
TEST_F(typical_server, kills_at_any_moment_leave_no_orphan_rule) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Runs a registry over the store in a child until it is killed.
    const auto start = [&](unsigned ban_minutes, int first) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            orvane::sentrel registry(ban_minutes, 30, 3, store);
            for (int i = first;; ++i) {
                if (ban_minutes != 0)
                    registry.ban("192.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250));
                else
                    ::sleep(1);
            }
        }
        return pid;
    };
    // Waits for the dead child's last ufw command, then compares.
    const auto orphans = [&] {
        EXPECT_TRUE(
            wait_until([] { return output_of("pgrep -f '^/usr/bin/python3 /usr/sbin/ufw'").empty(); }, 600));
        const auto listed = stored_addresses(store);
        std::vector<std::string> found;
        for (const auto& r : firewall_rules()) {
            if (r.action == "DENY" && !listed.count(r.from)) found.push_back(r.from);
        }
        return found;
    };
    int next = 0;
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Six kills among bans, then four among a pass's lifts (ban length 0:
        // the first pass, 60 s in, lifts everything listed).
        const bool lifting = trial >= 6;
        const pid_t pid = start(lifting ? 0 : 600, next);
        ASSERT_GT(pid, 0);
        const int at = lifting ? std::uniform_int_distribution<int>(60, 75)(random)
                               : std::uniform_int_distribution<int>(2, 30)(random);
        ::sleep(static_cast<unsigned>(at));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        next += 40;
        EXPECT_EQ(orphans(), std::vector<std::string>{});
    }
    // A later registry with a ban length of 0 lifts every rule that was made.
    const pid_t last = start(0, 0);
    // The lifts are recorded just after the last delete: wait for both.
    EXPECT_TRUE(wait_until(
        [&] { return count_denies(firewall_rules()) == 0 && stored_addresses(store).empty(); }, 600));
    ::kill(last, SIGKILL);
    ::waitpid(last, nullptr, 0);
    EXPECT_EQ(count_denies(firewall_rules()), 0);
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>{});
}

// Under ipv6_prefix 64 one ban covers every address of the client's /64 and
// nothing beyond it; IPv4 stays per address.
TEST_F(typical_server, a_64_ban_refuses_its_network_and_lets_another_in) {
    ASSERT_FALSE(other6.empty());
    ASSERT_TRUE(connects(other6));
    orvane::sentrel::options opts;
    opts.ipv6_prefix = 64;
    orvane::sentrel registry(60, 30, 3, store, opts);
    ASSERT_TRUE(registry.ban(client6));
    EXPECT_TRUE(registry.is_banned(extra6[4]));
    EXPECT_FALSE(registry.is_banned(other6));
    EXPECT_NE(deny_position(firewall_rules(), "fd86::/64"), 0);
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>{"fd86::/64"});

    const auto reach = connects_all({client6, extra6[4], other6, client4});
    EXPECT_FALSE(reach[0]) << client6 << " still connects";
    EXPECT_FALSE(reach[1]) << extra6[4] << " still connects";
    EXPECT_TRUE(reach[2]) << "the /64 ban also blocks " << other6;
    EXPECT_TRUE(reach[3]);

    EXPECT_TRUE(registry.lift(extra6[7]));
    EXPECT_EQ(deny_position(firewall_rules(), "fd86::/64"), 0);
    EXPECT_TRUE(connects(client6));
}

#ifdef SENTREL_CLI
// `sentrel check STORE` with its answer on a pipe: the exit status and the
// tab-separated lines.
std::pair<int, std::string> check_store(const std::string& store) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(real_clock(std::string(SENTREL_CLI) + " check " + store).c_str(), "r"), ::pclose);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
    const int status = ::pclose(pipe.release());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A rule deleted by hand and one added by hand are both reported; rules of
// other shapes (the allows of the sandbox) are not.
TEST_F(typical_server, the_operator_command_reports_rules_changed_by_hand) {
    orvane::sentrel registry(60, 30, 3, store);
    ASSERT_TRUE(registry.ban(client4));
    ASSERT_TRUE(registry.ban("FD86:0::10"));  // ufw lists it as fd86::10
    EXPECT_EQ(check_store(store), std::make_pair(0, std::string("agree: 2 bans\n")));

    ASSERT_EQ(output_of("ufw delete deny from " + client4 + " to any"), "Rule deleted\n");
    ASSERT_EQ(output_of("ufw insert 1 deny from " + extra4[5] + " to any"), "Rule inserted\n");
    ASSERT_EQ(output_of("ufw insert 1 deny from " + extra4[6] + " to any port 22"), "Rule inserted\n");
    EXPECT_EQ(check_store(store),
              std::make_pair(1, "no-rule\t" + client4 + "\nnot-stored\t" + extra4[5] + "\n"));
}
#endif

// Started with no rules at all (and incoming allowed): ufw refuses position 1
// on an empty list, so the first ban of each family must fall back.
using empty_firewall = firewall;

TEST_F(empty_firewall, first_bans_take_effect) {
    ASSERT_TRUE(firewall_rules().empty());
    ASSERT_TRUE(connects(client4));
    ASSERT_TRUE(connects(client6));

    orvane::sentrel registry(60, 30, 3, store);
    EXPECT_TRUE(registry.ban(client6));
    EXPECT_TRUE(registry.ban(client4));
    const auto rules = firewall_rules();
    EXPECT_NE(deny_position(rules, client4), 0);
    EXPECT_NE(deny_position(rules, client6), 0);
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{client4, client6}));

    const auto reach = connects_all({client4, client6, extra4[0], extra6[0]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_TRUE(reach[2]);
    EXPECT_TRUE(reach[3]);
}

}  // namespace
