// Internal: the bans of a fleet of hosts, shared through one Redis server.
//
// The shared state is the truth; messages only make it arrive sooner. Every
// ban and lift is an operation ordered by (milliseconds, host id), and the
// last one on an entry wins (fleet_order.h). Keys, all under the fleet's
// name F (every instant, orders included, on the server's clock: each host
// converts its own by the offset it measures with TIME, see fleet_clock.h):
//   F:bans       sorted set: entry -> expiry (seconds since the epoch)
//   F:lifted     sorted set: entry -> when it was lifted on demand (seconds),
//                kept for the longest ban
//   F:ops        hash: entry -> its last operation, "ban MS HOST END" or
//                "lift MS HOST 0"; a ban's goes at its end, a lift's after
//                the longest ban. Written, with the two sets, only by one
//                script that applies an operation when it is newer than the
//                entry's last and answers with the one that holds
//   F:fail:ENTRY failures counted across the fleet, expiring with the window
//   F:events     channel: "ban HOST EXPIRY ENTRY MS", "lift HOST AT ENTRY MS",
//                "expire HOST" (HOST: each registry's id, kept beside its store)
// On every connection a host delivers what it did meanwhile (its outbox,
// kept on disk) and takes the answers as the truth, then compares every
// entry's last operation with the server's: the newer wins on both sides (a
// server restarted empty is filled again).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {
namespace detail {

// What the fleet asks of the registry that owns it. Called from the fleet's
// own thread only.
class fleet_member {
public:
    struct shared_ban {
        std::string entry;
        std::int64_t expiry;
    };
    struct local_ban {
        std::string entry;
        std::int64_t banned_at;
        std::int64_t expiry;
    };

    virtual ~fleet_member() = default;
    // True when `entry` (an address, or a "NETWORK/N" under ipv6_prefix) is
    // one this host could have made: what comes from the server is checked
    // as a caller's address is before it may reach a command.
    virtual bool accepts(const std::string& entry) const = 0;
    // Bans what the fleet holds and this host lacks, until each expiry; an
    // entry listed here already takes that expiry (the newest ban's end).
    virtual void apply(const std::vector<shared_ban>& bans) = 0;
    // Lifts `entries`, lifted by the fleet at `lifted_at`, unless banned here since.
    virtual void withdraw(const std::vector<std::string>& entries, std::int64_t lifted_at) = 0;
    // The bans this host holds, one per entry.
    virtual std::vector<local_ban> local_bans() = 0;
    // Some host lifted expired bans: look at this host's own soon.
    virtual void expire_soon() = 0;
};

struct fleet_settings {
    std::string server;  // "HOST:PORT", "[IPV6]:PORT" or "unix:PATH"
    std::string name;
    std::string user;
    std::string password_file;
    std::int64_t fail_window;     // seconds
    std::int64_t fail_threshold;  // the count that bans
    std::int64_t retention;       // seconds a lift is remembered: the longest ban
    std::string journal;          // where the id, orders and outbox are kept; empty: nowhere
};

class fleet {
public:
    virtual ~fleet() = default;

    // Starts the fleet's thread, which connects, reconciles and listens.
    virtual void start() = 0;
    // Ends it; returns once it is no longer calling the member.
    virtual void stop() = 0;
    virtual bool connected() const = 0;

    // What this host did, for the fleet: queued, sent by the fleet's thread
    // (kept while the server is unreachable). A ban never waits; a lift
    // returns once written to the journal, so that a crash does not lose it.
    virtual void banned(const std::string& entry, std::int64_t expiry) = 0;
    virtual void lifted(const std::string& entry, std::int64_t at) = 0;
    virtual void expired() = 0;

    // Counts one failure of `entry` across the fleet: true when the count has
    // reached the threshold (the shared record is then gone). False in
    // `counted` when the server could not be asked within a short bound:
    // count locally then.
    virtual bool count_failure(const std::string& entry, bool& counted) = 0;
    // Drops the shared failure record of `entry`: true when there was one.
    virtual bool forget_failures(const std::string& entry, bool& asked) = 0;
};

// Throws std::invalid_argument for a malformed server or fleet name, or when
// this build has no Redis support; std::system_error for a journal path that
// trusted_path refuses (path_check.h).
std::unique_ptr<fleet> make_fleet(const fleet_settings& settings, fleet_member& member);

}  // namespace detail
}  // namespace orvane
