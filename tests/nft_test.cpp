// The nftables firewall against the real nftables of scripts/sandbox's server
// namespace, with real packets from its client namespace. Each case runs
// through both paths: libnftables in-process and `sudo nft` (as root here;
// the sudoers case runs as the user nobody).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "nft.h"
#include "sandbox_support.h"

namespace {

using namespace sandbox_support;

using orvane::detail::ban_request;
using orvane::detail::nft_path;

// The elements of one of the firewall's sets, as nft lists them ("10.0.0.1
// timeout 1m expires 59s990ms"), one per line.
std::vector<std::string> set_elements(const std::string& set) {
    std::string all = output_of("nft list set inet sentrel " + set);
    const auto open = all.find("elements = {");
    if (open == std::string::npos) return {};
    all = all.substr(open + 12, all.find('}', open) - open - 12);
    std::vector<std::string> found;
    std::string one;
    std::istringstream in(all);
    while (std::getline(in, one, ',')) {
        const auto start = one.find_first_not_of(" \t\n");
        if (start == std::string::npos) continue;
        const auto end = one.find_last_not_of(" \t\n");
        found.push_back(one.substr(start, end - start + 1));
    }
    return found;
}

// The element of `address` as listed, "" when there is none.
std::string element(const std::string& set, const std::string& address) {
    for (const auto& e : set_elements(set)) {
        if (e == address || e.rfind(address + " ", 0) == 0) return e;
    }
    return "";
}

bool in_set(const std::string& set, const std::string& address) {
    return !element(set, address).empty();
}

std::vector<ban_request> bans(const std::vector<std::string>& addresses, std::int64_t seconds = 600) {
    std::vector<ban_request> b;
    for (const auto& a : addresses) b.push_back({a, seconds});
    return b;
}

const char* path_name(nft_path p) {
    return p == nft_path::in_process ? "in_process" : "sudo";
}

class nft : public ::testing::TestWithParam<nft_path> {
protected:
    void SetUp() override {
        if (env("SANDBOX_SERVER_NS").empty()) GTEST_SKIP() << "not inside scripts/sandbox";
        ASSERT_EQ(output_of("ip netns identify"), env("SANDBOX_SERVER_NS") + "\n")
            << "refusing to touch nftables outside the sandbox";
        ASSERT_TRUE(orvane::detail::nft_in_process_available()) << "built without libnftables";
        // One sandbox may serve both paths: start from no table at all.
        std::system("nft delete table inet sentrel 2>/dev/null");
        client4 = env("SANDBOX_CLIENT4");
        client6 = env("SANDBOX_CLIENT6");
        extra4 = words(env("SANDBOX_EXTRA4"));
        extra6 = words(env("SANDBOX_EXTRA6"));
        ASSERT_GE(extra4.size(), 4u);
        ASSERT_GE(extra6.size(), 4u);
        // Just after the sandbox starts, IPv6 may not reach the server yet.
        for (int i = 0; i < 20 && !(connects(client4) && connects(client6)); ++i) ::usleep(500000);
        fw = orvane::detail::make_nft(GetParam());
        ASSERT_TRUE(fw->ensure({}));
    }

    std::unique_ptr<orvane::detail::firewall> fw;
    std::string client4, client6;
    std::vector<std::string> extra4, extra6;
};

TEST_P(nft, bans_of_both_families_drop_their_packets_only) {
    ASSERT_TRUE(connects(client4));
    ASSERT_TRUE(connects(client6));
    // What a dual-stack socket reports for an IPv4 client must meet its
    // IPv4 packets; an unusual spelling of an IPv6 address must ban it.
    const std::string mapped = "::ffff:" + extra4[1];
    const std::string upper = "FD86:0:0::" + extra6[1].substr(extra6[1].rfind(':') + 1);
    ASSERT_TRUE(fw->ban(bans({client4, client6, mapped, upper})));
    EXPECT_TRUE(in_set("ban4", client4));
    EXPECT_TRUE(in_set("ban6", client6));
    EXPECT_TRUE(in_set("ban4", extra4[1])) << "the mapped text went elsewhere";
    EXPECT_TRUE(in_set("ban6", extra6[1]));

    auto reach = connects_all({client4, client6, extra4[1], extra6[1], extra4[0], extra6[0]});
    EXPECT_FALSE(reach[0]) << client4 << " still connects";
    EXPECT_FALSE(reach[1]) << client6 << " still connects";
    EXPECT_FALSE(reach[2]) << mapped << " still connects";
    EXPECT_FALSE(reach[3]) << upper << " still connects";
    EXPECT_TRUE(reach[4]) << "a neighbour of " << client4 << " is blocked";
    EXPECT_TRUE(reach[5]) << "a neighbour of " << client6 << " is blocked";

    EXPECT_EQ(fw->lift({client4, client6, mapped, upper}), std::vector<bool>(4, true));
    EXPECT_TRUE(set_elements("ban4").empty());
    EXPECT_TRUE(set_elements("ban6").empty());
    reach = connects_all({client4, client6, extra4[1], extra6[1]});
    for (std::size_t i = 0; i < reach.size(); ++i)
        EXPECT_TRUE(reach[i]) << "still dropped after the lift: " << i;
}

// ufw lets packets of an open connection through whatever its rules say;
// this firewall's chain drops them. A lift lets the retransmission through.
TEST_P(nft, a_ban_cuts_a_connection_already_open) {
    char tmpl[] = "/tmp/sentrel-nft.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const auto& pair :
         {std::make_pair(client4, env("SANDBOX_SERVER4")), std::make_pair(client6, env("SANDBOX_SERVER6"))}) {
        SCOPED_TRACE(pair.first);
        open_connection c(pair.first, pair.second, dir);
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.say("before\n"));
        ASSERT_EQ(c.receive(7, 10), "before\n");
        ASSERT_TRUE(fw->ban(bans({pair.first})));
        ASSERT_TRUE(c.say("during\n"));
        EXPECT_EQ(c.receive(7, 3), "") << "bytes of an open connection passed the ban";
        ASSERT_EQ(fw->lift({pair.first}), std::vector<bool>{true});
        // TCP's retransmission, within a few seconds.
        EXPECT_EQ(c.receive(7, 20), "during\n");
    }
    std::system(("rm -rf " + dir).c_str());
}

// The kernel ends a ban by its timeout, with no registry left to lift it. A
// second ban of a banned address takes the second one's time left.
TEST_P(nft, the_kernel_ends_a_ban_by_its_timeout) {
    ASSERT_TRUE(fw->ban(bans({client4, client6}, 3600)));
    ASSERT_TRUE(fw->ban(bans({client4, client6}, 3)));
    const auto start = std::chrono::steady_clock::now();
    auto reach = connects_all({client4, client6});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    fw.reset();
    std::this_thread::sleep_until(start + std::chrono::seconds(5));
    EXPECT_FALSE(in_set("ban4", client4));
    EXPECT_FALSE(in_set("ban6", client6));
    reach = connects_all({client4, client6});
    EXPECT_TRUE(reach[0]) << client4 << " still dropped after its timeout";
    EXPECT_TRUE(reach[1]) << client6 << " still dropped after its timeout";
}

// The most one call may carry, both families mixed, in one transaction; a
// ban longer than nft's longest timeout has none.
TEST_P(nft, one_call_bans_a_full_batch) {
    ASSERT_EQ(fw->batch_limit(), 1000u);
    std::vector<ban_request> batch = {{client4, 600}, {client6, 200000000}};
    for (int i = 0; batch.size() < fw->batch_limit(); ++i) {
        batch.push_back({"10.90." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), 600});
        batch.push_back({"fd90::" + std::to_string(i + 1), 600});
    }
    batch.resize(fw->batch_limit());
    ASSERT_TRUE(fw->ban(batch));
    EXPECT_EQ(set_elements("ban4").size() + set_elements("ban6").size(), fw->batch_limit());
    EXPECT_EQ(element("ban6", client6), client6) << "no timeout expected beyond nft's longest";
    EXPECT_NE(element("ban4", client4).find(" timeout 10m"), std::string::npos);

    auto over = batch;
    over.push_back({extra4[0], 600});
    EXPECT_FALSE(fw->ban(over)) << "over the limit";
    // One text that is no address refuses the whole batch, before any command.
    EXPECT_FALSE(fw->ban({{extra4[0], 600}, {"10.86.0.1; flush ruleset", 600}}));
    EXPECT_FALSE(in_set("ban4", extra4[0]));

    const auto reach = connects_all({client4, client6, extra4[0], extra6[0]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_TRUE(reach[2]);
    EXPECT_TRUE(reach[3]);
}

// An address that is not in the set is lifted already: the rest of its batch
// is lifted with it. A text that is no address is the only one refused.
TEST_P(nft, a_batch_of_lifts_with_some_missing_lifts_the_rest) {
    ASSERT_TRUE(fw->ban(bans({client4, client6, extra4[0]})));
    EXPECT_EQ(fw->lift({extra4[1], client4, "not an address", extra6[1], client6, "::ffff:" + extra4[0]}),
              (std::vector<bool>{true, true, false, true, true, true}));
    EXPECT_TRUE(set_elements("ban4").empty());
    EXPECT_TRUE(set_elements("ban6").empty());
    // Lifting what is gone again, and all of it missing.
    EXPECT_EQ(fw->lift({client4, client6}), (std::vector<bool>{true, true}));
    const auto reach = connects_all({client4, client6, extra4[0]});
    for (std::size_t i = 0; i < reach.size(); ++i) EXPECT_TRUE(reach[i]) << i;
}

// What a reboot or an operator's `nft flush ruleset` leaves: no table. The
// next ensure() puts every listed ban back with its time left; a ban in
// between sets the table up again, and must not hide the others' loss.
// A TCP connection over this namespace's loopback to its listener, made
// within 3 s.
bool loopback_connects(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t size = 0;
    const auto port = static_cast<std::uint16_t>(std::stoi(env("SANDBOX_PORT")));
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        size = sizeof *a;
    }
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), size) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        ok = ::poll(&p, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
             error == 0;
    }
    ::close(fd);
    return ok;
}

// This host's own traffic passes whatever the sets hold: loopback in a set
// (an older registry's ban, or a hand-made element) cuts no local
// connection, and a chain of an older layout, without that rule, is set up
// again.
TEST_P(nft, loopback_traffic_passes_whatever_the_sets_hold) {
    ASSERT_TRUE(loopback_connects("127.0.0.1"));
    ASSERT_TRUE(loopback_connects("::1"));
    ASSERT_TRUE(fw->ban(bans({"127.0.0.1", "::1", client4})));
    ASSERT_TRUE(in_set("ban4", "127.0.0.1"));
    EXPECT_TRUE(loopback_connects("127.0.0.1"));
    EXPECT_TRUE(loopback_connects("::1"));
    EXPECT_FALSE(connects(client4));

    ASSERT_EQ(std::system("nft flush chain inet sentrel input && "
                          "nft add rule inet sentrel input ip saddr @ban4 drop && "
                          "nft add rule inet sentrel input ip6 saddr @ban6 drop"),
              0);
    EXPECT_FALSE(loopback_connects("127.0.0.1")) << "the older layout lets loopback through: no test";
    ASSERT_TRUE(fw->ensure(bans({client4})));
    EXPECT_NE(output_of("nft list chain inet sentrel input").find("iif \"lo\" accept"), std::string::npos);
    EXPECT_TRUE(loopback_connects("127.0.0.1"));
    EXPECT_TRUE(loopback_connects("::1"));
    EXPECT_FALSE(connects(client4));
}

TEST_P(nft, ensure_repairs_a_flushed_ruleset) {
    auto listed = bans({client4, client6});
    ASSERT_TRUE(fw->ban(listed));
    ASSERT_EQ(std::system("nft flush ruleset"), 0);
    auto reach = connects_all({client4, client6});
    ASSERT_TRUE(reach[0]);
    ASSERT_TRUE(reach[1]);
    // A lift finds no table: nothing is banned, so it has happened.
    EXPECT_EQ(fw->lift({extra4[2]}), std::vector<bool>{true});

    ASSERT_TRUE(fw->ban(bans({extra4[0]})));
    listed.push_back({extra4[0], 600});
    ASSERT_TRUE(fw->ensure(listed));
    reach = connects_all({client4, client6, extra4[0], extra4[1]});
    EXPECT_FALSE(reach[0]) << client4 << " not banned again";
    EXPECT_FALSE(reach[1]) << client6 << " not banned again";
    EXPECT_FALSE(reach[2]);
    EXPECT_TRUE(reach[3]);

    ASSERT_EQ(std::system("nft flush ruleset"), 0);
    // A text that is no address can never be in force: the rest still is.
    auto with_junk = listed;
    with_junk.insert(with_junk.begin() + 1, {"not an address", 600});
    ASSERT_TRUE(fw->ensure(with_junk));
    EXPECT_TRUE(in_set("ban4", client4));
    EXPECT_TRUE(in_set("ban6", client6));
    EXPECT_TRUE(in_set("ban4", extra4[0]));
    // Intact: nothing more to do, and a second call changes nothing.
    ASSERT_TRUE(fw->ensure(listed));
    EXPECT_EQ(set_elements("ban4").size() + set_elements("ban6").size(), 3u);
}

// A start into an empty table puts every listed ban back, each with its own
// time left: many more than one message holds, both families, two spellings
// of one address (the longer ban holds), a ban beyond nft's longest timeout,
// a network beside the addresses, and junk.
TEST_P(nft, ensure_into_an_empty_table_puts_each_ban_back_with_its_time_left) {
    ASSERT_EQ(std::system("nft delete table inet sentrel"), 0);
    fw = orvane::detail::make_nft(GetParam());
    std::vector<ban_request> listed = {
        {client4, 600},        {"::ffff:" + client4, 5400}, {client6, 90}, {extra4[0], 200000000},
        {"10.87.0.0/24", 600}, {"not an address", 600},     {extra6[0], 0}};
    for (int i = 0; i < 5000; ++i)
        listed.push_back({"10.201." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 3600});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fw->ensure(listed));
    // In-process, the addresses go over netlink; had the kernel refused
    // them, libnftables would have put them back instead, and said so.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const auto reach = connects_all({client4, client6, extra4[0], extra4[1]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_FALSE(reach[2]);
    EXPECT_TRUE(reach[3]);
    EXPECT_EQ(set_elements("ban4").size(), 5002u);
    EXPECT_EQ(set_elements("ban6").size(), 1u);
    EXPECT_NE(element("ban4", client4).find("timeout 1h30m"), std::string::npos) << element("ban4", client4);
    EXPECT_NE(element("ban6", client6).find("timeout 1m30s"), std::string::npos) << element("ban6", client6);
    EXPECT_EQ(element("ban4", extra4[0]), extra4[0]) << "a ban beyond the longest timeout has none";
    EXPECT_NE(element("ban4", "10.201.19.250").find("timeout 1h"), std::string::npos);
    EXPECT_TRUE(in_set("net4", "10.87.0.0/24"));
}

INSTANTIATE_TEST_SUITE_P(paths, nft, ::testing::Values(nft_path::in_process, nft_path::sudo),
                         [](const ::testing::TestParamInfo<nft_path>& p) { return path_name(p.param); });

// A service that is not root sets up, bans and lifts through the rule (its
// firewall picks the sudo path by itself), and the rule allows nothing else.
TEST(nft_sudoers, an_unprivileged_user_bans_and_lifts_and_does_nothing_else) {
    if (env("SANDBOX_SERVER_NS").empty()) GTEST_SKIP() << "not inside scripts/sandbox";
    ASSERT_EQ(output_of("ip netns identify"), env("SANDBOX_SERVER_NS") + "\n");
    char tmpl[] = "/tmp/sentrel-nft.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    sudoers_rule rule(dir, SENTREL_NFT_SUDOERS, "sentrel-nft");
    ASSERT_TRUE(rule.mounted);
    const std::string client4 = env("SANDBOX_CLIENT4"), client6 = env("SANDBOX_CLIENT6");

    // Exit status: one bit per step that failed.
    const auto listed = bans({client4, client6});
    EXPECT_EQ(as_nobody([&] {
                  auto fw = orvane::detail::make_nft();
                  return (fw->ensure(listed) ? 0 : 1) | (fw->ban(bans({"fd86::10", "10.86.0.10"})) ? 0 : 2) |
                         (fw->lift({"fd86::10", "10.86.0.11"}) == std::vector<bool>{true, true} ? 0 : 4) |
                         (fw->ensure(listed) ? 0 : 8);
              }),
              0);
    EXPECT_TRUE(in_set("ban4", client4));
    EXPECT_TRUE(in_set("ban6", client6));
    EXPECT_TRUE(in_set("ban4", "10.86.0.10"));
    EXPECT_FALSE(in_set("ban6", "fd86::10"));
    const auto reach = connects_all({client4, client6});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);

    // Stateless, and without the time left: what a refused command would change.
    const std::string ruleset = "nft -s list ruleset | sed 's/ expires [0-9a-z]*//g'";
    const std::string before = output_of(ruleset);
    const std::vector<std::string> refused = {
        "nft flush ruleset",
        "nft list ruleset",
        "nft delete table inet sentrel",
        "nft add rule inet sentrel input accept",
        "nft flush set inet sentrel ban4",
        "nft -f /dev/null",
        "nft 'add element inet sentrel ban4 { 10.86.0.3 }' ';' 'flush ruleset'",
        "nft 'add element inet sentrel ban4 { 10.86.0.0/24 }'",
        "nft 'add element inet sentrel ban4 { 10.86.0.0-10.86.0.255 }'",
        "nft 'add element ip filter ban4 { 10.86.0.3 }'",
        "nft 'add element inet sentrel ban4 { 10.86.0.3\\ }'",
    };
    for (const auto& cmd : refused) {
        SCOPED_TRACE(cmd);
        // 0: refused. 1 would mean sudo ran it.
        EXPECT_EQ(
            as_nobody([&] { return std::system(("sudo -n " + cmd + " >/dev/null 2>&1").c_str()) == 0; }), 0);
    }
    EXPECT_EQ(output_of(ruleset), before);
    std::system(("umount /etc/sudoers.d; rm -rf " + dir).c_str());
    rule.mounted = false;
}

// The network rule, shipped commented out, enabled as the file says with its
// example lengths (/64 and /24): it lets network elements of exactly those
// lengths through, mixed with addresses, and no element that drops a family.
TEST(nft_sudoers, the_network_rule_once_enabled_allows_only_its_lengths) {
    if (env("SANDBOX_SERVER_NS").empty()) GTEST_SKIP() << "not inside scripts/sandbox";
    char tmpl[] = "/tmp/sentrel-nft.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    {
        sudoers_rule rule(dir, SENTREL_NFT_SUDOERS, "sentrel-nft",
                          "/^# Cmnd_Alias SENTREL_NFT_NETS/,/^# myserver/ s/^# //");
        ASSERT_TRUE(rule.mounted);
        const std::string add = "add element inet sentrel ";
        const struct {
            std::string command;
            bool allowed;
        } shapes[] = {
            {add + "ban4 { 10.86.0.0/24 timeout 60s }", true},
            {add + "ban6 { fd86::/64 timeout 60s }", true},
            {"delete element inet sentrel ban6 { fd86::/64 }", true},
            {add + "ban6 { fd86::2 timeout 5s, fd86::/64 timeout 5s }", true},
            {add + "ban4 { 10.86.0.0/24 } ; delete element inet sentrel ban6 { fd86::/64 }", true},
            {add + "ban6 { ::/0 }", false},
            {add + "ban4 { 0.0.0.0/0 }", false},
            {add + "ban6 { ::ffff:0:0/96 }", false},
            {add + "ban6 { ::/00 }", false},
            {add + "ban4 { 10.0.0.0/8 }", false},
            {add + "ban4 { 10.86.0.0/2 }", false},
            {add + "ban4 { 10.86.0.0/024 }", false},
            {add + "ban4 { 10.86.0.0/240 }", false},
            {add + "ban6 { fd86::/48 }", false},
            {add + "ban6 { fd86::/064 }", false},
            {add + "ban6 { fd86::/640 }", false},
            {add + "ban6 { ::ffff:10.86.0.0/24 }", false},
            {add + "ban4 { 10.86.0.0-10.86.0.255 }", false},
            {add + "ban4 { 10.86.0.0/24 } ; flush ruleset", false},
            {add + "ban4 { 10.86.0.0/24 timeout 60s } ; delete table inet sentrel", false},
            {"add element ip filter ban4 { 10.86.0.0/24 }", false},
        };
        for (const auto& shape : shapes) {
            EXPECT_EQ(
                as_nobody([&] {
                    return std::system(("sudo -n -l /usr/sbin/nft '" + shape.command + "' >/dev/null 2>&1")
                                           .c_str()) == 0;
                }),
                shape.allowed ? 1 : 0)
                << shape.command;
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
