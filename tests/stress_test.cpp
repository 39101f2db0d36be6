// Sixteen threads and the worker (a pass every half second of real time)
// over a handful of addresses: afterwards the store, the list and the fake
// firewall's rules agree, and white-listing held.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/sentrel.h"
#include "store.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;

constexpr int address_count = 24;
constexpr int first_listable = 20;  // the last four are white-listed in the second half

std::string address(int i) {
    return "192.0.2." + std::to_string(i + 1);
}

// Firewall calls per address, from complete log lines only.
std::map<std::string, int> count_calls(const std::string& verb) {
    std::map<std::string, int> n;
    std::istringstream in(read_file(fake_firewall::dir() + "/log"));
    for (std::string line; std::getline(in, line);) {
        if (in.eof()) break;  // still being written
        const std::string head = verb == "insert" ? "ufw insert 1 deny from " : "ufw delete deny from ";
        if (line.rfind(head, 0) != 0) continue;
        ++n[line.substr(head.size(), line.find(' ', head.size()) - head.size())];
    }
    return n;
}

// Ordering for the white-list check: every ban or fail takes a ticket when it
// starts; listing an address takes one once add_white_list has returned. A
// call whose ticket is later began after the listing and must be refused. A
// call already under way may still insert the rule, so the inserts logged
// after the listing may not outnumber the calls then under way (nor one).
struct tracked {
    std::atomic<long> listed_at{-1};
    std::atomic<int> in_flight{0};
    int inserts_when_listed = 0;
    int in_flight_when_listed = 0;
};

TEST(stress, sixteen_threads_leave_store_list_and_firewall_in_agreement) {
    temp_dir dir;
    const std::string store = dir.path("bans.db");
    auto r = std::make_unique<sentrel>(1, 1, 3, store);

    std::atomic<long> ticket{0};
    std::array<tracked, address_count> state;
    std::mutex listing;
    std::atomic<int> late_refusals{0}, late_accepted{0}, operations{0};

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::time_t end = std::time(nullptr) + 480;  // about 4 s of real time
    const std::time_t halfway = end - 240;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            std::uniform_int_distribution<int> pick(0, address_count - 1), op(0, 99);
            while (std::time(nullptr) < end) {
                const int i = pick(random);
                const std::string ip = address(i);
                const int o = op(random);
                tracked& s = state[static_cast<std::size_t>(i)];
                if (o < 35) {
                    ++s.in_flight;
                    const long mine = ticket++;
                    const bool ok = o < 15 ? r->ban(ip) : r->fail(ip);
                    const long listed = s.listed_at.load();
                    if (listed >= 0 && mine > listed) (ok ? late_accepted : late_refusals)++;
                    --s.in_flight;
                } else if (o < 45) {
                    r->unfail(ip);
                } else if (o < 47 && i >= first_listable && std::time(nullptr) >= halfway) {
                    std::lock_guard<std::mutex> once(listing);
                    if (s.listed_at.load() >= 0) continue;
                    r->add_white_list(ip);
                    const long at = ticket++;
                    s.listed_at = at;
                    s.in_flight_when_listed = s.in_flight.load();
                    s.inserts_when_listed = count_calls("insert")[ip];
                } else if (o < 50) {
                    r->add_white_list("198.51.100." + std::to_string(o));
                } else if (o < 80) {
                    r->is_banned(ip);
                } else {
                    r->is_in_white_list(ip);
                }
                ++operations;
            }
        });
    }
    for (auto& t : threads) t.join();

    // The worker may lift a ban meanwhile: compare on a store that held still
    // across the lookups.
    std::string content;
    std::set<std::string> listed;
    for (int tries = 0; tries < 50; ++tries) {
        content = testing_support::stored(store);
        listed.clear();
        for (int i = 0; i < address_count; ++i) {
            if (r->is_banned(address(i))) listed.insert(address(i));
        }
        if (testing_support::stored(store) == content) break;
    }
    std::vector<std::string> stored;
    std::istringstream in(content);
    ASSERT_NO_THROW(
        orvane::detail::read_store(in, [&](const std::string& a, std::int64_t) { stored.push_back(a); }));
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), listed);
    EXPECT_EQ(stored.size(), listed.size()) << "an address listed twice:\n" << content;

    r.reset();  // the run ends: no deadlock, and the worker is done

    // Every rule the firewall holds is in the store, and only those.
    std::map<std::string, int> in_store;
    std::istringstream final_in(testing_support::stored(store));
    orvane::detail::read_store(final_in, [&](const std::string& a, std::int64_t) { ++in_store[a]; });
    auto inserts = count_calls("insert"), deletes = count_calls("delete");
    int commands = 0;
    for (int i = 0; i < address_count; ++i) {
        const std::string ip = address(i);
        SCOPED_TRACE(ip);
        EXPECT_EQ(inserts[ip] - deletes[ip], in_store[ip]);
        commands += inserts[ip] + deletes[ip];
        const tracked& s = state[static_cast<std::size_t>(i)];
        if (s.listed_at >= 0) {
            // Bans take turns, and each checks the list again at its turn: at
            // most the one whose command was running can land.
            EXPECT_LE(inserts[ip] - s.inserts_when_listed, std::min(1, s.in_flight_when_listed));
        }
    }
    EXPECT_EQ(late_accepted, 0);
    EXPECT_EQ(fake_firewall::count("OVERLAP"), 0);
    EXPECT_GT(commands, 16);
    std::cout << operations << " operations, " << commands << " firewall commands, " << late_refusals
              << " refused after white-listing\n";
}

}  // namespace
