// Internal: the order of a fleet's operations, and what a host does with one
// it hears of. Pure: no clock, no server, no registry.
//
// Every ban and lift is an operation with an order every host and the server
// agree on: its time in milliseconds, then the id of the host that made it.
// The later operation on an entry wins, whatever arrives first.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {
namespace detail {

struct fleet_op {
    enum class kind { ban, lift };
    kind what = kind::ban;
    std::int64_t ms = 0;   // when it was made
    std::string host;      // who made it: breaks ties
    std::int64_t end = 0;  // a ban's end, seconds since the epoch; 0 for a lift
};

// True when `a` comes after `b`: by time, then by host id.
bool newer(const fleet_op& a, const fleet_op& b);

// What a host does with `incoming`, given the last operation it holds on the
// entry (null: none).
enum class fleet_step {
    keep,     // not newer than what it holds: nothing
    ban,      // ban the entry until incoming.end
    set_end,  // banned already: the newest ban's end holds
    lift,     // lift the entry
    note,     // nothing to change here, but remember it as the last operation
};
fleet_step step_for(const fleet_op* held, const fleet_op& incoming);

// "ban MS HOST END" / "lift MS HOST 0": the server's record of an entry.
std::string format_op(const fleet_op& op);
// Parses what format_op writes; false for anything else (a host id is 1 to 32
// letters and digits, times are decimal within 64 bits).
bool parse_op(const std::string& text, fleet_op& op);

}  // namespace detail
}  // namespace orvane
