// Internal: what the registry asks of a firewall, whichever it is. One
// implementation per file: ufw.cpp (one command per address) and nft.cpp
// (an nftables set, many addresses per command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

// One address to ban, and how long its ban has left to run (seconds): a
// firewall that can end bans by itself (nftables timeouts) uses it.
struct ban_request {
    std::string address;
    std::int64_t seconds_left;
};

class firewall {
public:
    virtual ~firewall() = default;

    // The most addresses one `ban` or `lift` call may carry (1: no batches).
    virtual std::size_t batch_limit() const = 0;

    // Makes sure the firewall can hold bans, and that `in_force` (the bans the
    // registry lists) are in force; called at construction and at every
    // worker pass, so that a flushed firewall is repaired. False when the
    // firewall could not be set up.
    virtual bool ensure(const std::vector<ban_request>& in_force) = 0;

    // Called at each worker pass before ensure(): mends what needs no list of
    // bans, and answers true when nothing else needs mending, so that the
    // registry need not build the list. False by default: ensure() runs.
    virtual bool intact() { return false; }

    // Bans every address of `batch` (at most batch_limit()) in one command:
    // true when all are in force, false when none is.
    virtual bool ban(const std::vector<ban_request>& batch) = 0;

    // Lifts every address of `batch`; an address that is not banned counts as
    // lifted. One result per address, in order.
    virtual std::vector<bool> lift(const std::vector<std::string>& batch) = 0;

    // True when the firewall ends each ban by itself, at the seconds_left it
    // was given (nftables timeouts): a ban's new end must reach it. False for
    // one whose rules stay until lifted (ufw), where the worker alone ends a ban.
    virtual bool ends_bans() const { return true; }

    // Which firewall, and how its commands reach the kernel ("nftables
    // in-process", "nftables through sudo", "ufw through sudo"): what an
    // operator's status shows.
    virtual std::string describe() const { return "custom"; }
};

// ufw: "deny from ADDRESS to any" rules, one command per address.
std::unique_ptr<firewall> make_ufw();

// nftables: its own table "inet sentrel", two sets of banned addresses whose
// elements time out by themselves. In-process through libnftables when the
// process has CAP_NET_ADMIN in its effective set (root, or a service given
// that capability alone), else through `sudo nft`.
std::unique_ptr<firewall> make_nft();

// A registry over any firewall: what the tests and benchmarks drive with a
// firewall of their own. Takes the arguments of sentrel's constructor.
struct registry_access {
    static std::unique_ptr<sentrel> make(unsigned ban_minutes, unsigned fail_minutes, unsigned fail_limit,
                                         const std::string& db_path, std::unique_ptr<firewall> fw);
    static std::unique_ptr<sentrel> make(unsigned ban_minutes, unsigned fail_minutes, unsigned fail_limit,
                                         const std::string& db_path, const sentrel::options& opts,
                                         std::unique_ptr<firewall> fw);
    // The registry's firewall's describe(): which path its commands take.
    static std::string firewall_of(const sentrel& registry);
    // Callers whose bans wait for the next batch.
    static std::size_t waiting_bans(sentrel& registry);
};

}  // namespace detail
}  // namespace orvane
