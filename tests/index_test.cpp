// is_banned answers from an index kept beside the ban list. These tests hold
// the index against the list itself, read from the store that the next
// successful rewrite produces, after every kind of change.
#include "sentrel/sentrel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "address_index.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;

// Minutes: bans made now never expire, bans dated before 1850 already have.
constexpr unsigned long_time = 70000000;
constexpr long long expired_at = -5000000000LL;

class index_agreement : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store_dir = dir.path("store");
    std::string store = store_dir + "/bans.db";
    std::vector<std::string> list;   // the expected ban list, in order
    std::set<std::string> universe;  // every address a step has touched
    int sentinels = 0;

    void SetUp() override { mend_store(); }
    void break_store() { ASSERT_EQ(std::system(("rm -rf " + store_dir).c_str()), 0); }
    void mend_store() { ASSERT_EQ(std::system(("mkdir -p " + store_dir).c_str()), 0); }

    // The addresses of the store's lines, in order (less the lifts beside it).
    std::vector<std::string> stored() const {
        std::istringstream in(testing_support::stored(store));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('-')));
        return out;
    }

    // Bans one more address so the store is rewritten from the list, then holds
    // both the list and every address's is_banned answer against `list`.
    void expect_agreement(sentrel& r) {
        const std::string sentinel = "198.51.100." + std::to_string(++sentinels);
        ASSERT_TRUE(r.ban(sentinel));
        list.push_back(sentinel);
        universe.insert(list.begin(), list.end());
        EXPECT_EQ(stored(), list);
        for (const auto& ip : universe) {
            const bool listed = std::find(list.begin(), list.end(), ip) != list.end();
            EXPECT_EQ(r.is_banned(ip), listed) << ip;
        }
    }
};

TEST_F(index_agreement, after_loads_bans_refusals_and_failed_writes) {
    write_file(store, store_line("192.0.2.1", 100) + store_line("192.0.2.1", 200) +
                          store_line("fd00::1", 300) + store_line("192.0.2.1", 400));
    list = {"192.0.2.1", "192.0.2.1", "fd00::1", "192.0.2.1"};
    universe = {"192.0.2.9", "fd00:0::1", "192.0.2.10"};
    sentrel r(long_time, long_time, 2, store);
    {
        SCOPED_TRACE("loaded with duplicates");
        expect_agreement(r);
    }
    {
        SCOPED_TRACE("a new ban");
        ASSERT_TRUE(r.ban("192.0.2.9"));
        list.push_back("192.0.2.9");
        expect_agreement(r);
    }
    {
        SCOPED_TRACE("a ban of an address listed twice");
        ASSERT_TRUE(r.ban("192.0.2.1"));
        expect_agreement(r);
    }
    {
        SCOPED_TRACE("a ban the firewall refuses");
        fake_firewall::answer("insert", "ERROR: nope\n");
        EXPECT_FALSE(r.ban("192.0.2.10"));
        fake_firewall::reset();
        expect_agreement(r);
    }
    {
        SCOPED_TRACE("a ban whose store write fails");
        break_store();
        EXPECT_FALSE(r.ban("192.0.2.11"));
        EXPECT_TRUE(r.is_banned("192.0.2.11"));
        list.push_back("192.0.2.11");
        mend_store();
        expect_agreement(r);
    }
    {
        SCOPED_TRACE("a white-listed address");
        r.add_white_list("192.0.2.12");
        EXPECT_FALSE(r.ban("192.0.2.12"));
        universe.insert("192.0.2.12");
        expect_agreement(r);
    }
    {
        SCOPED_TRACE("a failure that reaches the limit");
        EXPECT_TRUE(r.fail("192.0.2.13"));
        EXPECT_TRUE(r.fail("192.0.2.13"));
        list.push_back("192.0.2.13");
        expect_agreement(r);
    }
}

TEST_F(index_agreement, after_concurrent_bans) {
    sentrel r(long_time, long_time, 3, store);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 10; ++i) {
                r.ban("10.0." + std::to_string(t) + "." + std::to_string(i));
                r.ban("10.1.0." + std::to_string(i));  // every thread bans these too
            }
        });
    }
    for (auto& t : threads) t.join();
    // Order depends on the scheduling: take it from the store, check its content.
    ASSERT_TRUE(r.ban("198.51.100.250"));
    list = stored();
    std::multiset<std::string> got(list.begin(), list.end());
    std::multiset<std::string> want{"198.51.100.250"};
    for (int i = 0; i < 10; ++i) {
        for (int t = 0; t < 8; ++t) want.insert("10.0." + std::to_string(t) + "." + std::to_string(i));
        want.insert("10.1.0." + std::to_string(i));
    }
    ASSERT_EQ(got, want);
    expect_agreement(r);
}

// The worker's lifts: an expired address leaves with every duplicate, whether
// or not the store can be rewritten at that moment.
class index_after_lifts : public index_agreement, public ::testing::WithParamInterface<bool> {};

TEST_P(index_after_lifts, drop_every_entry_of_the_address) {
    const bool store_breaks = GetParam();
    const long long now = std::time(nullptr);
    write_file(store, store_line("192.0.2.1", expired_at) + store_line("192.0.2.2", now) +
                          store_line("192.0.2.1", now) + store_line("192.0.2.3", expired_at) +
                          store_line("192.0.2.4", now));
    list = {"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.3", "192.0.2.4"};
    fake_firewall::answer("delete", "ERROR: not now\n");  // no lift until asked
    sentrel r(long_time, long_time, 3, store);
    {
        SCOPED_TRACE("deletes refused");
        ASSERT_TRUE(wait_until([] { return fake_firewall::count("ufw delete") >= 2; }, 1200));
        expect_agreement(r);
    }
    if (store_breaks) break_store();
    fake_firewall::reset();
    ASSERT_TRUE(wait_until([&] { return !r.is_banned("192.0.2.1") && !r.is_banned("192.0.2.3"); }, 1200));
    EXPECT_EQ(fake_firewall::count("ufw delete deny from 192.0.2.1 to any"), 1);
    mend_store();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::string& ip) { return ip == "192.0.2.1" || ip == "192.0.2.3"; }),
               list.end());
    SCOPED_TRACE("after the lifts");
    expect_agreement(r);
}

INSTANTIATE_TEST_SUITE_P(index_agreement, index_after_lifts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "store_unwritable" : "store_written"; });

// Adds (two in three) and removes values of `universe` at random in both
// `index` and a std::set, comparing every value of the universe every
// `check_every` steps.
void agree_through(orvane::detail::address_index& index, const std::vector<std::uint32_t>& universe,
                   int steps, int check_every, std::mt19937& rng) {
    std::set<std::uint32_t> expected;
    for (int step = 0; step < steps; ++step) {
        const std::uint32_t a = universe[rng() % universe.size()];
        if (rng() % 3 != 0) {
            index.add(a);
            expected.insert(a);
        } else {
            index.remove(a);
            expected.erase(a);
        }
        if (step % check_every != check_every - 1) continue;
        ASSERT_EQ(index.size(), expected.size()) << "after step " << step;
        for (const std::uint32_t u : universe)
            ASSERT_EQ(index.holds(u), expected.count(u) != 0) << u << " after step " << step;
    }
}

// The table of IPv4 values behind is_banned, against a std::set, through
// many adds and removes: values packed close (long runs of probes, which a
// removal must close up) and spread wide, with growth on the way; then a
// dozen values in a table of a few dozen slots, whose runs of probes often
// wrap past its end.
TEST(address_index, agrees_with_a_set_through_adds_and_removes) {
    std::mt19937 rng(11);
    std::vector<std::uint32_t> universe;
    for (std::uint32_t i = 0; i < 3000; ++i) universe.push_back(0x0a000000u + i);  // 10.0.0.0 and on
    for (int i = 0; i < 3000; ++i) universe.push_back(static_cast<std::uint32_t>(rng()));
    universe.push_back(0);  // 0.0.0.0 has no slot of its own
    universe.push_back(0xffffffffu);
    orvane::detail::address_index index;
    agree_through(index, universe, 60000, 5000, rng);
    for (const std::uint32_t u : universe) index.remove(u);
    EXPECT_EQ(index.size(), 0u);

    universe.resize(12);
    orvane::detail::address_index small;
    agree_through(small, universe, 20000, 1, rng);
}

// Exactly the one spelling of each value is taken: any other text is no
// IPv4 address entry, and is looked up as text.
TEST(address_index, parses_the_one_spelling_only) {
    struct row {
        std::string text;
        bool taken;
        std::uint32_t value;
    };
    const row rows[] = {
        {"192.0.2.1", true, 0xc0000201u},
        {"255.255.255.255", true, 0xffffffffu},
        {"0.0.0.0", true, 0},
        {"01.0.2.1", false, 0},
        {"192.0.2.1 ", false, 0},
        {std::string("192.0.2.1\0x", 11), false, 0},
        {"192.0.2", false, 0},
        {"192.0.2.256", false, 0},
        {"192.0.2.1/32", false, 0},
        {"::ffff:192.0.2.1", false, 0},
        {"", false, 0},
    };
    for (const auto& r : rows) {
        std::uint32_t value = 7;
        EXPECT_EQ(orvane::detail::address_index::parse(r.text, value), r.taken) << r.text;
        if (r.taken) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
    // The same answers as inet_pton over texts made of the characters that
    // matter, most of them close to an address.
    std::mt19937 rng(5);
    const char alphabet[] = "0123456789.....0125x:";
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        if (i % 2 == 0) {
            for (std::size_t n = rng() % 17; n > 0; --n) text += alphabet[rng() % (sizeof alphabet - 1)];
        } else {
            // An address with an octet of up to 299, and perhaps one character changed.
            for (int part = 0; part < 4; ++part)
                text += (part > 0 ? "." : "") + std::to_string(rng() % (rng() % 2 != 0 ? 10 : 300));
            const std::size_t at = rng() % (text.size() + 1);
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                case 2:
                    if (at < text.size()) text[at] = c;
                    break;
                default:
                    break;
            }
        }
        in_addr a{};
        const bool theirs = ::inet_pton(AF_INET, text.c_str(), &a) == 1;
        std::uint32_t value = 0;
        ASSERT_EQ(orvane::detail::address_index::parse(text, value), theirs) << text;
        if (theirs) {
            ASSERT_EQ(value, ntohl(a.s_addr)) << text;
        }
    }
}

}  // namespace
