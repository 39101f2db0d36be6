// Internal: what a fleet host keeps on disk beside the store, so that a crash
// or a restart loses nothing the fleet needs: its id, the last operation it
// knows on each entry (the order of its bans, its recent lifts) and which of
// them the server has not answered yet (the outbox).
//
// One line "id HOST", then one per entry: "ENTRY KIND MS HOST END PENDING"
// (PENDING 0 or 1); a later line of an entry stands for it. Replaced whole,
// as the store is; a lift in between is appended.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "fleet_order.h"

namespace orvane {
namespace detail {

struct fleet_record {
    fleet_op op;
    bool pending = false;  // not yet answered by the server
};

struct fleet_journal {
    static constexpr std::size_t max_records = 200000;
    std::string id;  // empty: none was kept
    std::unordered_map<std::string, fleet_record> records;
};

// Reads the journal at `path` (checked as trusted_path does, then opened
// without following a link; a regular file of root's or this user's). A
// missing, foreign or unreadable file reads as empty; a malformed line is
// skipped; at most max_records are read.
fleet_journal load_journal(const std::string& path);

// Replaces the journal at `path` as replace_store does. False when it could
// not be written.
bool save_journal(const std::string& path, const fleet_journal& journal);

// Appends one entry's line to the journal at `path`, synced, as append_store
// does: false when there is none there yet, or it could not be written.
bool append_journal(const std::string& path, const std::string& entry, const fleet_record& record);

}  // namespace detail
}  // namespace orvane
