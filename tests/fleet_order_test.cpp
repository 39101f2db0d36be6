// The order of a fleet's operations, and what a host does with one: a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet_order.h"

namespace {

using orvane::detail::fleet_op;
using orvane::detail::fleet_step;

// The two times differ in unit: `ms` orders the operation in milliseconds, `end` is a moment in
// seconds. In the record test below, 1767225600123 ms with end 1767225660 is a ban of about a
// minute.
fleet_op ban(std::int64_t ms, const std::string& host, std::int64_t end) {
    return fleet_op{fleet_op::kind::ban, ms, host, end};
}
// A lift has no end, so the field is 0, and the written record still carries it as its fourth
// word.
fleet_op lift(std::int64_t ms, const std::string& host) {
    return fleet_op{fleet_op::kind::lift, ms, host, 0};
}

// Operations are ordered by `ms`, then by host id, and one that is not greater than what is held
// gives `keep`. So hosts that receive the same operations in different orders end up agreeing.
TEST(fleet_order, the_later_operation_wins_whatever_arrives_first) {
    struct row {
        const char* name;
        bool held;  // false: the host holds nothing on the entry
        fleet_op have;
        fleet_op incoming;
        // `note` is expected where the incoming operation is newer, or the first, yet changes
        // neither whether the entry is banned nor when the ban ends.
        fleet_step step;
    };
    const std::vector<row> table = {
        {"ban_on_nothing", false, {}, ban(1000, "a", 60), fleet_step::ban},
        {"lift_on_nothing", false, {}, lift(1000, "a"), fleet_step::note},
        {"lift_after_ban", true, ban(1000, "a", 60), lift(1001, "b"), fleet_step::lift},
        {"late_lift_before_ban", true, ban(1001, "b", 60), lift(1000, "a"), fleet_step::keep},
        {"ban_after_lift", true, lift(1000, "a"), ban(1001, "b", 60), fleet_step::ban},
        {"late_ban_before_lift", true, lift(1001, "b"), ban(1000, "a", 60), fleet_step::keep},
        // The same millisecond: the host id decides, the same way everywhere.
        {"same_ms_lift_of_greater_host", true, ban(1000, "a", 60), lift(1000, "b"), fleet_step::lift},
        {"same_ms_lift_of_lesser_host", true, ban(1000, "b", 60), lift(1000, "a"), fleet_step::keep},
        {"same_ms_ban_of_greater_host", true, lift(1000, "a"), ban(1000, "b", 60), fleet_step::ban},
        {"same_ms_ban_of_lesser_host", true, lift(1000, "b"), ban(1000, "a", 60), fleet_step::keep},
        {"the_same_operation_again", true, ban(1000, "a", 60), ban(1000, "a", 60), fleet_step::keep},
        // A ban's end is the newest ban's end, earlier or later.
        {"newer_ban_later_end", true, ban(1000, "a", 60), ban(16000, "b", 75), fleet_step::set_end},
        {"newer_ban_earlier_end", true, ban(1000, "a", 90), ban(16000, "b", 75), fleet_step::set_end},
        {"newer_ban_same_end", true, ban(1000, "a", 60), ban(2000, "b", 60), fleet_step::note},
        {"older_ban_later_end", true, ban(16000, "b", 75), ban(1000, "a", 90), fleet_step::keep},
        {"newer_lift_on_lift", true, lift(1000, "a"), lift(2000, "b"), fleet_step::note},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        // A null pointer says that nothing is held, so `have` is never read in rows where `held`
        // is false.
        EXPECT_EQ(orvane::detail::step_for(r.held ? &r.have : nullptr, r.incoming), r.step);
    }
}

TEST(fleet_order, records_read_back_as_written_and_nothing_else_is_read) {
    // The first time needs more than 32 bits, so a narrower parse would show here.
    for (const auto& op : {ban(1767225600123, "0f3a9c", 1767225660), lift(1, "h")}) {
        fleet_op back;
        ASSERT_TRUE(orvane::detail::parse_op(orvane::detail::format_op(op), back));
        // Comparing the two texts covers kind, time, host and end at once.
        EXPECT_EQ(orvane::detail::format_op(back), orvane::detail::format_op(op));
    }
    EXPECT_EQ(orvane::detail::format_op(lift(5, "h")), "lift 5 h 0");
    // Each string breaks the form in its own way: words missing or extra, a stray space or
    // newline, a sign, hex, a number past 64 bits, an empty host, a `;` in it, or one of 33
    // characters.
    for (const std::string& bad : std::vector<std::string>{
             "", "ban", "ban 1 h", "ban 1 h 2 ", "ban 1 h 2 3", "bans 1 h 2", "ban -1 h 2", "ban 1 h -2",
             "ban 99999999999999999999 h 2", "ban 1  2", "ban 1 h;x 2", "ban 1 h 2\n", "ban 0x1 h 2",
             "ban 1 " + std::string(33, 'a') + " 2"}) {
        fleet_op op;
        EXPECT_FALSE(orvane::detail::parse_op(bad, op)) << bad;
    }
}

}  // namespace
