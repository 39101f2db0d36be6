// Networks as bans, through the fake ufw: the entry a network text keeps,
// lookups inside and outside it, the white list, lifts, the store, and rules
// that two spellings of one address share.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/sentrel.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;

constexpr unsigned long_time = 70000000;

std::string insert(const std::string& rule) {
    return "ufw insert 1 deny from " + rule + " to any";
}
std::string remove(const std::string& rule) {
    return "ufw delete deny from " + rule + " to any";
}

class networks : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store = dir.path("bans.db");
    sentrel::options opts;

    std::unique_ptr<sentrel> make() {
        return std::make_unique<sentrel>(long_time, long_time, 3, store, opts);
    }
};

struct network_case {
    const char* name;
    const char* text;    // what `ban` is given
    const char* entry;   // what it keeps: rule, store line, lift
    const char* inside;  // addresses it bans, space-separated
    const char* outside;
};
void PrintTo(const network_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find(' ', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class network_bans : public networks, public ::testing::WithParamInterface<network_case> {};

TEST_P(network_bans, ban_the_network_and_nothing_beside_it) {
    const network_case& c = GetParam();
    auto r = make();
    ASSERT_TRUE(r->ban(c.text));
    EXPECT_TRUE(r->ban(c.text));  // banned already: no second command
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert(c.entry)});
    EXPECT_EQ(read_file(store).rfind(std::string(c.entry) + "-", 0), 0u) << read_file(store);
    ASSERT_EQ(r->active_bans().size(), 1u);
    EXPECT_EQ(r->active_bans()[0].address, c.entry);
    EXPECT_TRUE(r->is_banned(c.text));
    for (const auto& ip : words(c.inside)) EXPECT_TRUE(r->is_banned(ip)) << ip;
    for (const auto& ip : words(c.outside)) EXPECT_FALSE(r->is_banned(ip)) << ip;

    // Loaded back from the store as the same network.
    r.reset();
    r = make();
    for (const auto& ip : words(c.inside)) EXPECT_TRUE(r->is_banned(ip)) << ip;
    for (const auto& ip : words(c.outside)) EXPECT_FALSE(r->is_banned(ip)) << ip;

    // An address inside is not banned on its own: its lift lifts nothing.
    const std::string one = words(c.inside).back();
    if (one != c.entry) {
        EXPECT_FALSE(r->lift(one));
        EXPECT_EQ(fake_firewall::count("ufw delete"), 0);
    }
    EXPECT_TRUE(r->lift(c.text));
    EXPECT_EQ(fake_firewall::calls().back(), remove(c.entry));
    for (const auto& ip : words(c.inside)) EXPECT_FALSE(r->is_banned(ip)) << ip;
    EXPECT_EQ(stored(store), "");
}

INSTANTIATE_TEST_SUITE_P(
    networks, network_bans,
    ::testing::Values(
        network_case{"v4_24", "203.0.113.0/24", "203.0.113.0/24",
                     "203.0.113.0 203.0.113.255 ::ffff:203.0.113.9",
                     "203.0.112.255 203.0.114.0 203.0.113.0/25"},
        network_case{"v4_host_bits", "198.51.100.7/22", "198.51.100.0/22", "198.51.100.1 198.51.103.254",
                     "198.51.104.1 198.51.99.255"},
        network_case{"v4_short", "170.0.0.0/2", "128.0.0.0/2", "128.0.0.1 191.255.255.254",
                     "127.0.0.2 192.0.0.1"},
        network_case{"v4_whole_length", "192.0.2.7/32", "192.0.2.7", "192.0.2.7", "192.0.2.6 192.0.2.8"},
        network_case{"v6_48", "2001:DB8:AB::7/48", "2001:db8:ab::/48",
                     "2001:db8:ab:ffff::1 2001:db8:ab::", "2001:db8:ac::1 2001:db8:aa:ffff::1"},
        network_case{"v6_odd_length", "fd00:0:0:ff80::/57", "fd00:0:0:ff80::/57", "fd00::ffff:1:2:3:4",
                     "fd00::ff7f:1:2:3:4"},
        network_case{"v6_whole_length", "fd00::1/128", "fd00::1", "fd00::1", "fd00::2"},
        network_case{"mapped_v4", "::ffff:192.0.2.0/120", "192.0.2.0/24", "192.0.2.200", "192.0.3.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The /16 blocks that networks touch, as lookups see them through bans and
// lifts: networks shorter than a block, inside one, sharing one with an
// address outside them, at their edges, in both families.
TEST_F(networks, lookups_at_the_edges_of_blocks_and_after_lifts) {
    auto r = make();
    EXPECT_EQ(r->ban(std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "198.51.100.128/25",
                                              "172.16.0.0/12", "2001:db8::/48", "10.1.0.0/16"}),
              std::vector<bool>(6, true));
    struct probe {
        const char* ip;
        bool banned;
    };
    const auto check = [&](const std::vector<probe>& probes) {
        for (const auto& p : probes) EXPECT_EQ(r->is_banned(p.ip), p.banned) << p.ip;
    };
    check({{"10.0.0.0", true},           {"10.255.255.255", true},   {"9.255.255.255", false},
           {"11.0.0.0", false},          {"192.0.2.0", true},        {"192.0.2.255", true},
           {"192.0.1.255", false},       {"192.0.3.0", false},       {"198.51.100.128", true},
           {"198.51.100.255", true},     {"198.51.100.127", false},  {"198.51.0.1", false},
           {"172.16.0.0", true},         {"172.31.255.255", true},   {"172.15.255.255", false},
           {"172.32.0.0", false},        {"::ffff:192.0.2.7", true}, {"::ffff:192.0.3.7", false},
           {"2001:db8:0:ffff::1", true}, {"2001:db8:1::1", false},   {"203.0.113.1", false}});
    EXPECT_TRUE(r->lift("10.0.0.0/8"));
    EXPECT_TRUE(r->lift("192.0.2.0/24"));
    check({{"10.1.2.3", true},
           {"10.0.0.1", false},
           {"10.2.0.0", false},
           {"10.255.255.255", false},
           {"192.0.2.7", false},
           {"198.51.100.200", true},
           {"172.20.0.1", true},
           {"2001:db8::1", true}});
    EXPECT_TRUE(r->lift("10.1.0.0/16"));
    EXPECT_TRUE(r->lift("198.51.100.128/25"));
    EXPECT_TRUE(r->ban("10.0.0.0/15"));
    check({{"10.1.2.3", true}, {"10.0.0.1", true}, {"10.2.0.0", false}, {"198.51.100.200", false}});
}

// Longer and shorter networks side by side: each looked up by its own length.
TEST_F(networks, lengths_in_use_are_each_looked_up) {
    auto r = make();
    const std::vector<bool> answers = r->ban(std::vector<std::string>{
        "10.0.0.0/8", "10.20.30.0/24", "172.16.0.0/12", "2001:db8::/32", "2001:db8:1:2::/64", "192.0.2.1"});
    EXPECT_EQ(answers, std::vector<bool>(6, true));
    EXPECT_TRUE(r->is_banned("10.20.30.40"));
    EXPECT_TRUE(r->lift("10.0.0.0/8"));
    EXPECT_TRUE(r->is_banned("10.20.30.40"));  // the /24 still holds it
    EXPECT_FALSE(r->is_banned("10.20.31.1"));
    EXPECT_TRUE(r->is_banned("172.31.255.255"));
    EXPECT_FALSE(r->is_banned("172.32.0.0"));
    EXPECT_TRUE(r->lift("2001:db8::/32"));
    EXPECT_TRUE(r->is_banned("2001:db8:1:2::99"));
    EXPECT_FALSE(r->is_banned("2001:db8:1:3::99"));
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    EXPECT_FALSE(r->is_banned("192.0.2.2"));
}

TEST_F(networks, texts_that_name_no_network_ban_nothing) {
    auto r = make();
    for (const std::string text :
         {"0.0.0.0/0", "10.0.0.0/0", "::/0", "::ffff:0.0.0.0/96", "10.0.0.0/33", "fd00::/129", "10.0.0.0/",
          "/24", "10.0.0.0/024", "10.0.0/24", "fd00::/64/64", "10.0.0.0/8 ", "fd00::%1/64"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(r->ban(text));
        EXPECT_FALSE(r->is_banned(text));
        EXPECT_FALSE(r->lift(text));
    }
    EXPECT_TRUE(fake_firewall::calls().empty());
    EXPECT_FALSE(file_exists(store));
}

struct white_case {
    const char* name;
    const char* white;
    const char* refused;  // networks the white list stops
    const char* banned;   // a neighbour that it does not
};
void PrintTo(const white_case& c, std::ostream* os) {
    *os << c.name;
}

class white_wins : public networks, public ::testing::WithParamInterface<white_case> {};

TEST_P(white_wins, over_every_network_that_meets_it) {
    const white_case& c = GetParam();
    std::vector<sentrel::event> refusals;
    opts.on_event = [&](const sentrel::event& e) {
        if (e.what == sentrel::event::kind::refused) refusals.push_back(e);
    };
    auto r = make();
    r->add_white_list(c.white);
    const auto refused = words(c.refused);
    for (const auto& net : refused) {
        EXPECT_FALSE(r->ban(net)) << net;
        EXPECT_FALSE(r->is_banned(net)) << net;
    }
    EXPECT_EQ(refusals.size(), refused.size());
    EXPECT_TRUE(fake_firewall::calls().empty());
    EXPECT_TRUE(r->ban(c.banned));
}

INSTANTIATE_TEST_SUITE_P(
    networks, white_wins,
    ::testing::Values(
        white_case{"v4_address", "203.0.113.9", "203.0.113.0/24 203.0.0.0/16 ::ffff:203.0.113.0/120",
                   "203.0.114.0/24"},
        white_case{"v4_network", "10.1.0.0/16", "10.1.2.0/24 10.0.0.0/8 10.1.0.0/16", "10.2.0.0/16"},
        white_case{"v6_address", "2001:db8::1", "2001:db8::/32 2001:db8::/127", "2001:db8::2/127"},
        white_case{"v6_network", "2001:db8:1::/48", "2001:db8::/32 2001:db8:1:5::/64", "2001:db8:2::/48"}),
    [](const auto& info) { return std::string(info.param.name); });

// Under ipv6_prefix an IPv6 network longer than the prefix is its /N network;
// a shorter one, from the store or from `ban`, holds every /N inside it.
TEST_F(networks, under_a_prefix_networks_are_at_most_that_long) {
    write_file(store, store_line("2001:db8:7::/48", std::time(nullptr) + 100000));
    opts.ipv6_prefix = 64;
    auto r = make();
    EXPECT_TRUE(r->is_banned("2001:db8:7:5::1"));
    EXPECT_FALSE(r->lift("2001:db8:7:5::1"));  // its /64 is not banned on its own
    ASSERT_TRUE(r->ban("2001:db8:1:2:3::/80"));
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert("2001:db8:1:2::/64")});
    EXPECT_TRUE(r->is_banned("2001:db8:1:2:ffff::1"));
    EXPECT_TRUE(r->lift("2001:db8:1:2::/64"));
    EXPECT_TRUE(r->lift("2001:db8:7::/48"));
    EXPECT_FALSE(r->is_banned("2001:db8:7:5::1"));
}

// Two spellings of one address are two entries and one rule: ufw's "exists"
// answer confirms the second, and the rule goes with the last of them.
TEST_F(networks, a_rule_stays_while_another_spelling_needs_it) {
    const struct {
        const char* first;
        const char* second;
        const char* exists;
    } cases[] = {
        {"fd86::2", "FD86::2", "Skipping inserting existing rule (v6)\n"},
        {"::ffff:10.86.0.2", "10.86.0.2", "Skipping inserting existing rule\n"},
        {"fd86:0::2", "fd86::2", "Skipping inserting existing rule (v6)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        fake_firewall::reset();
        auto r = make();
        ASSERT_TRUE(r->ban(c.first));
        fake_firewall::answer("insert", c.exists);
        EXPECT_TRUE(r->ban(c.second));
        EXPECT_TRUE(r->is_banned(c.second));
        fake_firewall::answer("insert", "Rule inserted\n");

        EXPECT_TRUE(r->lift(c.first));
        EXPECT_EQ(fake_firewall::count("ufw delete"), 0);  // the other entry keeps the rule
        EXPECT_FALSE(r->is_banned(c.first));
        EXPECT_TRUE(r->is_banned(c.second));
        EXPECT_TRUE(r->lift(c.second));
        EXPECT_EQ(fake_firewall::calls().back(), remove(c.second));
        EXPECT_EQ(fake_firewall::count("ufw delete"), 1);
    }
}

}  // namespace
