// Internal: the bans of a fleet of hosts, shared through one Redis server.
//
// The shared state is the truth; messages only make it arrive sooner. Keys,
// all under the fleet's name F (every instant in seconds since the epoch on
// the server's clock: each host converts its own by the offset it measures
// with TIME, see fleet_clock.h):
//   F:bans       sorted set: entry -> expiry
//   F:lifted     sorted set: entry -> when it was lifted on demand, kept for
//                the longest ban, so that a host that missed the lift still
//                lifts it rather than publish it again
//   F:fail:ENTRY failures counted across the fleet, expiring with the window
//   F:events     channel: "ban HOST EXPIRY ENTRY", "lift HOST AT ENTRY",
//                "expire HOST" (HOST: a random id of each registry)
// On every connection a host delivers what it did meanwhile, then applies
// every shared ban it lacks, lifts those the fleet lifted, and publishes its
// own that the server lacks (a server restarted empty is filled again).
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
    // Bans what the fleet holds and this host lacks, until each expiry.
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
    // (kept while the server is unreachable). Never wait.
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
// this build has no Redis support.
std::unique_ptr<fleet> make_fleet(const fleet_settings& settings, fleet_member& member);

}  // namespace detail
}  // namespace orvane
