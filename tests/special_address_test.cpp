// Addresses that no ban may name: this host's loopback, the unspecified
// addresses, multicast and the limited broadcast address. A ban of 127.0.0.1
// in the nftables set cuts every local TCP connection of the host.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "address.h"
#include "sentrel/sentrel.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;

constexpr unsigned long_time = 70000000;  // minutes: nothing ends by itself

TEST(special_addresses, are_told_apart_in_every_spelling_and_in_networks) {
    struct row {
        const char* text;
        bool special;
    };
    const std::vector<row> table = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"::FFFF:7F00:1", true},
        {"0.0.0.0", true},
        {"::", true},
        {"::ffff:0.0.0.0", true},
        {"224.0.0.1", true},
        {"239.255.255.255", true},
        {"ff02::1", true},
        {"FF05::1:3", true},
        {"::ffff:224.0.0.251", true},
        {"255.255.255.255", true},
        {"::ffff:255.255.255.255", true},
        // Networks that hold one of them, or lie in one.
        {"0.0.0.0/0", true},
        {"::/0", true},
        {"::/64", true},
        {"::ffff:0:0/96", true},
        {"::fffe:0:0/95", true},
        {"127.0.0.0/8", true},
        {"127.5.0.0/16", true},
        {"128.0.0.0/1", true},
        {"ff00::/8", true},
        {"fe00::/7", true},
        // Their neighbours are ordinary.
        {"126.255.255.255", false},
        {"128.0.0.0", false},
        {"0.0.0.1", false},
        {"::2", false},
        {"223.255.255.255", false},
        {"240.0.0.1", false},
        {"255.255.255.254", false},
        {"fe80::1", false},
        {"feff::1", false},
        {"::ffff:192.0.2.1", false},
        {"192.0.2.0/24", false},
        {"2001:db8::/32", false},
        {"fe80::/64", false},
        {"126.0.0.0/8", false},
        // Not addresses at all: the address check refuses those.
        {"localhost", false},
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"", false},
    };
    for (const auto& r : table) EXPECT_EQ(orvane::detail::is_special(r.text), r.special) << r.text;
}

class special_bans : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store = dir.path("bans.db");
    std::mutex lock;
    std::vector<sentrel::event> events;

    std::unique_ptr<sentrel> make(unsigned ipv6_prefix = 128) {
        sentrel::options o;
        o.ipv6_prefix = ipv6_prefix;
        o.on_event = [this](const sentrel::event& e) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(e);
        };
        return std::make_unique<sentrel>(long_time, long_time, 2, store, o);
    }
    std::size_t refusals(const std::string& entry, sentrel::event::reason why) {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t n = 0;
        for (const auto& e : events) {
            n += e.what == sentrel::event::kind::refused && e.why == why && e.address == entry;
        }
        return n;
    }
};

// Refused by `ban` and by `fail` alike: false, the refused event, nothing
// counted, no command, nothing in the store.
TEST_F(special_bans, are_refused_by_ban_and_fail_and_reach_nothing) {
    struct row {
        std::string text;
        unsigned ipv6_prefix;
        std::string entry;  // what the refusal names
    };
    const std::vector<row> table = {
        {"127.0.0.1", 128, "127.0.0.1"},
        {"::1", 128, "::1"},
        {"::ffff:127.0.0.1", 128, "::ffff:127.0.0.1"},
        {"0.0.0.0", 128, "0.0.0.0"},
        {"::", 128, "::"},
        {"255.255.255.255", 128, "255.255.255.255"},
        {"224.0.0.1", 128, "224.0.0.1"},
        {"ff02::1", 128, "ff02::1"},
        // Under a prefix the entry is a network: ::1's /64 holds ::1.
        {"::1", 64, "::/64"},
        {"ff02::1", 64, "ff02::/64"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.text + " /" + std::to_string(r.ipv6_prefix));
        fake_firewall::reset();
        {
            std::lock_guard<std::mutex> guard(lock);
            events.clear();
        }
        auto registry = make(r.ipv6_prefix);
        EXPECT_FALSE(registry->ban(r.text));
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(registry->fail(r.text));
        EXPECT_FALSE(registry->unfail(r.text));  // nothing was counted
        EXPECT_FALSE(registry->is_banned(r.text));
        EXPECT_TRUE(registry->active_bans().empty());
        EXPECT_EQ(refusals(r.entry, sentrel::event::reason::request), 1u);
        EXPECT_EQ(refusals(r.entry, sentrel::event::reason::failures), 3u);
        EXPECT_TRUE(fake_firewall::calls().empty());
        EXPECT_FALSE(file_exists(store));
    }
    // A neighbour of the same prefix is banned as ever.
    auto registry = make(64);
    EXPECT_TRUE(registry->ban("fe80::1"));
    EXPECT_TRUE(registry->is_banned("fe80::2"));
}

}  // namespace

// A network that holds a special address is refused as the address is, by
// `ban` of one entry and of a list alike; a neighbour beside it is banned.
TEST_F(special_bans, networks_that_hold_one_are_refused) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"127.0.0.0/8", "127.0.0.0/8"},
        {"100.0.0.0/1", "0.0.0.0/1"},
        {"224.0.0.0/3", "224.0.0.0/3"},
        {"255.255.255.0/24", "255.255.255.0/24"},
        {"::/8", "::/8"},
        {"ff00::/8", "ff00::/8"},
        {"::ffff:127.0.0.0/104", "127.0.0.0/8"},
    };
    auto registry = make();
    std::vector<std::string> list;
    for (const auto& [text, entry] : table) {
        SCOPED_TRACE(text);
        const std::size_t before = refusals(entry, sentrel::event::reason::request);
        EXPECT_FALSE(registry->ban(text));
        EXPECT_EQ(refusals(entry, sentrel::event::reason::request), before + 1);
        list.push_back(text);
    }
    list.push_back("198.51.100.0/24");
    std::vector<bool> expected(table.size(), false);
    expected.push_back(true);
    EXPECT_EQ(registry->ban(list), expected);
    EXPECT_EQ(fake_firewall::calls(),
              std::vector<std::string>{"ufw insert 1 deny from 198.51.100.0/24 to any"});
    EXPECT_FALSE(registry->is_banned("127.0.0.1"));
    EXPECT_TRUE(registry->is_banned("198.51.100.9"));
}
