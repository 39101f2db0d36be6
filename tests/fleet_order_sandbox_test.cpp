// Faults a fleet must come out of in agreement, replayed on real packets:
// three hosts over nftables (scripts/sandbox --hosts 3), Redis over TCP on
// the bridge, a host cut off silently by nftables in its own namespace, and
// one SIGKILLed while cut off. Whatever the order in which the hosts' news
// reaches the server, the operation made last in real time is what holds:
// on every host's list, in every host's firewall (a client refused or let
// in) and at the server. On the real clock throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_faults.h"

namespace {

using namespace std::chrono_literals;
using fleet_faults::cluster;
using fleet_faults::wait_for;

// Where one entry stands, host by host and at the server.
struct standing {
    std::vector<bool> listed, enforced;
    bool shared = false;

    bool all(bool banned) const {
        for (int i = 0; i < cluster::size; ++i)
            if (listed[i] != banned || enforced[i] != banned) return false;
        return shared == banned;
    }
    std::string text() const {
        std::ostringstream out;
        for (int i = 0; i < cluster::size; ++i) {
            out << "host " << i + 1 << (listed[i] ? " lists it" : " does not list it") << " and "
                << (enforced[i] ? "enforces it" : "does not enforce it") << "; ";
        }
        out << "the server " << (shared ? "holds it" : "does not hold it");
        return out.str();
    }
};

class fleet_order : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            fleet = std::make_unique<cluster>(cluster::settings{SENTREL_FLEET_HOST, ban_minutes});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override { fleet.reset(); }

    void start() { ASSERT_TRUE(fleet->start_all(20s)) << "a host never joined"; }

    standing look(const std::string& entry) {
        standing s;
        for (int i = 0; i < cluster::size; ++i) {
            const auto l = fleet->host(i).list();
            s.listed.push_back(l && l->count(entry) == 1);
            s.enforced.push_back(fleet->firewall(i).count(entry) == 1);
        }
        s.shared = fleet->server_bans().count(entry) == 1;
        return s;
    }

    // Host i is cut off and knows it: what it does now waits for the server.
    void cut_off(int i) {
        ASSERT_TRUE(fleet->cut(i)) << "nft refused the partition";
        ASSERT_TRUE(fleet->wait_in_fleet(i, false, 20s))
            << "host " << i + 1 << " never noticed the partition";
    }

    // Back, and through its first reconciliation (the back-off may be 8 s).
    void heal(int i) {
        ASSERT_TRUE(fleet->heal(i));
        ASSERT_TRUE(fleet->wait_in_fleet(i, true, 40s)) << "host " << i + 1 << " never joined again";
    }

    // Every host applied (or lifted) `entry` as its last news said.
    void wait_applied(const std::string& entry, bool banned) {
        ASSERT_TRUE(wait_for([&] { return look(entry).all(banned); }, 20s)) << look(entry).text();
    }

    // `entry` is banned everywhere, or nowhere, and stays so, and packets
    // from it are refused, or let in, by every host.
    void expect_settled(const std::string& entry, bool banned) {
        const bool reached = wait_for([&] { return look(entry).all(banned); }, 20s);
        EXPECT_TRUE(reached) << entry
                             << (banned ? " should be banned everywhere: " : " should be banned nowhere: ")
                             << look(entry).text();
        if (!reached) return;
        // Not a passing state: news still on its way would undo it.
        std::this_thread::sleep_for(3s);
        const auto later = look(entry);
        EXPECT_TRUE(later.all(banned)) << entry << " changed again: " << later.text();
        EXPECT_EQ(fleet->reach(entry), std::vector<bool>(cluster::size, !banned))
            << (banned ? "a host lets the banned " : "a host refuses the lifted ") << entry;
    }

    unsigned ban_minutes = 60;
    std::unique_ptr<cluster> fleet;
};

// A second between operations: times of whole seconds still tell them apart,
// so the replay shows the fault of the order, not of a tie.
void apart() {
    std::this_thread::sleep_for(1100ms);
}

TEST_F(fleet_order, a_late_lift_does_not_remove_a_newer_ban) {
    start();
    const auto& x = fleet->extra4[0];
    ASSERT_EQ(fleet->host(0).call("ban " + x), true);
    wait_applied(x, true);
    cut_off(0);
    ASSERT_EQ(fleet->host(0).call("lift " + x), true);
    apart();
    ASSERT_EQ(fleet->host(1).call("lift " + x), true);
    ASSERT_TRUE(wait_for([&] { return fleet->host(2).call("banned " + x) == false; }, 20s));
    apart();
    ASSERT_EQ(fleet->host(1).call("ban " + x), true);
    ASSERT_TRUE(wait_for([&] { return fleet->host(2).call("banned " + x) == true; }, 20s));
    heal(0);
    expect_settled(x, true);
}

TEST_F(fleet_order, a_late_ban_does_not_resurrect_a_newer_lift) {
    start();
    const auto& y = fleet->extra4[1];
    cut_off(0);
    ASSERT_EQ(fleet->host(0).call("ban " + y), true);
    apart();
    ASSERT_EQ(fleet->host(1).call("ban " + y), true);
    ASSERT_TRUE(wait_for([&] { return fleet->host(2).call("banned " + y) == true; }, 20s));
    apart();
    ASSERT_EQ(fleet->host(1).call("lift " + y), true);
    ASSERT_TRUE(wait_for([&] { return fleet->host(2).call("banned " + y) == false; }, 20s));
    heal(0);
    expect_settled(y, false);
}

TEST_F(fleet_order, a_lift_made_while_cut_off_survives_a_kill_and_a_restart) {
    start();
    const auto& z = fleet->extra4[2];
    ASSERT_EQ(fleet->host(0).call("ban " + z), true);
    wait_applied(z, true);
    cut_off(0);
    ASSERT_EQ(fleet->host(0).call("lift " + z), true);
    fleet->kill(0);
    fleet->start(0);
    // Back over its store, still cut off: it knows of the lift alone.
    ASSERT_TRUE(wait_for([&] { return fleet->host(0).list().has_value(); }, 20s)) << "host 1 never came back";
    EXPECT_FALSE(fleet->host(0).in_fleet());
    heal(0);
    expect_settled(z, false);
}

// One-minute bans: host 2's ends at 60 s, host 1's, made 15 s later, at 75 s.
// From 60 s on, only a host that took the later end still refuses W.
class fleet_order_short : public fleet_order {
protected:
    fleet_order_short() { ban_minutes = 1; }
};

TEST_F(fleet_order_short, the_newest_end_of_a_ban_holds_on_every_host) {
    start();
    const auto& w = fleet->extra4[3];
    cut_off(0);
    ASSERT_EQ(fleet->host(1).call("ban " + w), true);
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return fleet->host(2).call("banned " + w) == true; }, 20s));
    std::this_thread::sleep_until(first + 15s);
    ASSERT_EQ(fleet->host(0).call("ban " + w), true);
    heal(0);
    // Time for the news to be heard, well before host 2's end.
    ASSERT_LT(std::chrono::steady_clock::now(), first + 50s) << "too slow a machine for this replay";
    std::this_thread::sleep_until(first + 50s);
    for (int i = 0; i < cluster::size; ++i) {
        const auto elements = fleet->firewall(i);
        ASSERT_EQ(elements.count(w), 1u) << "host " << i + 1 << " lost W before its first end";
        // About 25 s left of the newest end; 10 at most of the oldest.
        EXPECT_GT(elements.at(w), 18000) << "host " << i + 1 << " holds the older end";
        std::printf("host %d: %lld ms left of its ban at 50 s\n", i + 1,
                    static_cast<long long>(elements.at(w)));
    }
    // Just after the first end: refused by every host still.
    std::this_thread::sleep_until(first + 63s);
    const auto s = look(w);
    EXPECT_TRUE(s.all(true)) << "past the first end: " << s.text();
    EXPECT_EQ(fleet->reach(w), std::vector<bool>(cluster::size, false))
        << "a host let W in before the last end";
    // And after the last end, let in by every firewall (the lists follow at
    // each worker's next pass, up to a minute later).
    std::this_thread::sleep_until(first + 80s);
    EXPECT_EQ(fleet->reach(w), std::vector<bool>(cluster::size, true)) << "a host still refuses W";
}

}  // namespace
