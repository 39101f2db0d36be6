// sentrel - an in-process ban registry that blocks abusive IP addresses
// through ufw, lifts the bans after a set time and keeps them in a store file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

namespace detail {
class store_file;
struct network;
class history;
}  // namespace detail

// One active ban: the address exactly as given, and when the ban was recorded
// (seconds since the epoch). A plain value, copied freely.
struct _ban {
    std::string address;
    std::int64_t banned_at;
};

// The failed attempts of one address: when the first counted failure happened,
// and how many have been counted since. A plain value, copied freely.
struct _fail {
    std::int64_t first_at;
    std::uint32_t attempts = 0;
};

// A ban registry over one store file. Create one per store and keep it for as
// long as bans should be managed; every public call is safe from any thread.
//
// A ban inserts "deny from ADDRESS to any" first among the firewall's rules
// (`sudo ufw insert 1 ...`), records the ban and rewrites the store file. A
// background worker wakes once a minute, deletes the rules of the bans that
// have lasted the ban length and drops expired failure records. Ban entries
// are compared byte for byte: "fd00::1" and "fd00:0::1" are different
// entries; the white list compares parsed addresses and networks.
//
// Calls that run a firewall command take a few hundred milliseconds: `ban`,
// `fail` when it reaches the limit, and the destructor when the worker is
// lifting bans. Firewall commands never overlap, in this
// process or across processes that use this library. The registry is neither
// copyable nor movable: its worker refers to it.
class sentrel {
public:
    // What `on_event` is told: one ban, lift, refused call or failed firewall
    // command. A plain value, copied freely.
    struct event {
        enum class kind {
            ban,             // a ban now in force
            lift,            // a ban lifted: rule deleted, entry gone
            refused,         // a ban or a failure refused: white-listed, or not an address
            command_failed,  // the firewall did not confirm an insert or a delete
        };
        enum class reason {
            request,    // a call of `ban`
            failures,   // the failure limit
            expiry,     // the worker, at the end of the ban's length
            on_demand,  // a call of `lift`
            fleet,      // reserved for bans shared between hosts; not sent yet
        };
        kind what;
        reason why;
        std::string address;  // the entry: the address, or its IPv6 network
        std::int64_t at;      // seconds since the epoch
        // How long the firewall command ran; zero when none ran.
        std::chrono::microseconds command{0};
    };

    // What the five-argument constructor takes beyond the four numbers and
    // the path; every member's default keeps the four-argument behaviour.
    struct options {
        // With N below 128 an IPv6 address stands for its /N network: it is
        // counted, banned ("deny from NETWORK/N to any"), looked up and lifted
        // as that network, listed in the store as "NETWORK/N-TIME". IPv4, and
        // IPv4-mapped IPv6 addresses, stay per address. 1 to 128.
        unsigned ipv6_prefix = 128;
        // Repeat offenders: a ban of an entry banned before, within that ban's
        // length plus `max_ban_minutes` after it began, lasts the previous
        // length times `repeat_factor`, at most `max_ban_minutes`. Off unless
        // the factor is above 1 and the maximum above `ban_minutes`. Past bans
        // are remembered in "STORE.history" beside the store.
        double repeat_factor = 1;
        unsigned max_ban_minutes = 0;
        // Told of every ban, lift, refused call and failed firewall command,
        // after the fact, on the thread that made it (the worker's for an
        // expiry), with no registry lock held: it may call the registry. What
        // it throws is caught and ignored. Calls from several threads may
        // overlap. Slow callbacks slow the thread that made the change.
        std::function<void(const event&)> on_event;
    };

    // Reads the store file at `db_path` (a missing file, or one that is no
    // regular file, means no bans), takes it for this registry alone and
    // starts the worker. The loaded bans are taken to be in force: no firewall
    // command runs. A ban lasts `ban_minutes`, a failure record lives
    // `fail_minutes`, and the `fail_limit`-th failure within it bans.
    //
    // A symlink at `db_path` is followed when it is owned by root or by this
    // process's user, and the file it leads to is the one rewritten. The
    // registry holds an flock on "STORE.lock" beside that file for its life
    // and writes through "STORE.tmp" there (short hashed names for very long
    // store names); both are left in place.
    //
    // Throws std::invalid_argument for a store line whose time is not a
    // number or that is longer than 4096 bytes, std::out_of_range for a time
    // beyond 64 bits, std::system_error naming the path for a store that
    // exists but cannot be read, a symlink owned by another user, a store in
    // use by another registry (of this process or another) or a lock file that
    // is no regular file, std::system_error when the worker thread cannot
    // start, and std::bad_alloc. Costs one read of the store.
    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path);

    // The same, with `opts`. Also reads "STORE.history" when repeat offenders
    // are on (a missing or malformed history means no past bans). Throws as
    // above, and std::invalid_argument for an ipv6_prefix of 0 or above 128.
    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path, const options& opts);

    // Stops the worker, which may first finish a pass (lifting expired bans,
    // one firewall command each): returns within about a second plus that
    // pass. Active bans stay in the firewall and in the store, for the next
    // registry over it to lift. No other thread may be using the registry.
    ~sentrel();

    sentrel(const sentrel&) = delete;
    sentrel& operator=(const sentrel&) = delete;

    // Bans `ip`, an IPv4 or IPv6 address in text form. True when the address is
    // banned and the store file records it; true at once, with no command and
    // no new ban time, when it is already banned. False when it is
    // white-listed (also when listed while the call waited for another ban's
    // command to end), is not a plain address, the firewall did not confirm the
    // rule, or the store could not be written (the rule is then in force and
    // `is_banned` answers true). The store names the address before the
    // command runs, so a crash meanwhile leaves no rule that the next registry
    // over the store does not lift; a ban does not cut connections already
    // open (ufw accepts established traffic first). An IPv4-mapped IPv6 text
    // bans its IPv4 address. Thread-safe. Runs a firewall command (two when
    // ufw refuses position 1) and rewrites the store: slow. Bans and lifts run
    // one at a time per registry; readers never wait for the command.
    bool ban(const std::string& ip);

    // Counts one failed attempt from `ip`. The failure that brings the count of
    // the current record to the limit bans the address (as `ban`, slow; other
    // `fail` and `unfail` calls wait meanwhile) and drops the record, whatever
    // the ban's outcome. The window runs from the record's first failure; the
    // first failure of a record only opens it. False, with nothing counted,
    // for a white-listed address; true otherwise. Thread-safe; fast except on
    // the failure that bans.
    bool fail(const std::string& ip);

    // Forgets the failure record of `ip`. True when there was one. Thread-safe;
    // waits while a `fail` is banning.
    bool unfail(const std::string& ip);

    // Adds addresses to the white list, which lives in memory only: they are
    // never banned nor counted from then on. A ban already in force is not
    // lifted, and repeated addresses are kept once. Thread-safe; linear in the
    // list's length; never waits for a firewall command.
    void add_white_list(const std::string& ip);
    void add_white_list(const std::vector<std::string>& ips);

    // True when `ip` is listed as banned (under ipv6_prefix: when its network
    // is). Thread-safe; constant time; never waits for a firewall command,
    // only for a store rewrite in progress.
    bool is_banned(const std::string& ip);

    // True when `ip` is on the white list: listed as that text, or an address
    // equal to a listed one in any spelling (an IPv4-mapped IPv6 address
    // equals its IPv4 address) or inside a listed network ("10.0.0.0/8",
    // "2001:db8::/32"). Thread-safe; linear in the list's length; never waits
    // for a firewall command.
    bool is_in_white_list(const std::string& ip);

    // Lifts the ban of `ip` now, as the worker does at expiry: deletes the
    // rule, drops the entry (and its duplicates), rewrites the store, and
    // forgets the failure record. True when `ip` was banned and no longer is;
    // false when it was not banned or the firewall kept the rule (the ban then
    // stays, for the worker to lift at its time). Thread-safe; runs one
    // firewall command and rewrites the store: slow.
    bool lift(const std::string& ip);

    // The active bans, oldest first, as the store lists them. Thread-safe;
    // linear in their number; never waits for a firewall command.
    std::vector<_ban> active_bans();

private:
    using ban_list = std::vector<_ban>;
    using event_list = std::vector<event>;

    // The two firewall commands: insert "deny from IP to any" as rule 1, and
    // delete it. They touch no registry state; private, since a rule made
    // outside a registry is never lifted.
    static bool ufw_ban(const std::string& ip);
    static bool ufw_unban(const std::string& ip);

    // Lifts the ban at `entry`: deletes its rule, then drops every entry for
    // that address and rewrites the store. Needs `change_lock` held, which keeps
    // `entry` valid. False when the rule stays or the store was not written.
    // Adds what happened to `events`, for the caller to emit once unlocked.
    bool unban(ban_list::iterator entry, event::reason why, event_list& events);

    // `ban` and `fail`'s ban, with the events left for the caller to emit.
    bool ban_entry(const std::string& ip, event::reason why, event_list& events);
    // Calls on_event for each, with no lock held; swallows what it throws.
    void emit(const event_list& events) const;
    void note(event_list& events, event::kind what, event::reason why, const std::string& address,
              std::chrono::microseconds command = {}) const;

    // The entry that stands for `ip`: its IPv6 network under ipv6_prefix,
    // made in `scratch`; else `ip` itself.
    const std::string& entry_of(const std::string& ip, std::string& scratch) const;
    // True when `ip` or the entry that stands for it meets the white list.
    bool white_listed(const std::string& ip, const std::string& entry);

    // Repeat offenders: the length a new ban of `entry` gets, and the memory
    // of it (a file rewrite, outside ban_lock). Need change_lock held.
    std::int64_t next_length(const std::string& entry);
    void remember(const std::string& entry, std::int64_t at, std::int64_t length);
    // A ban's own length: the one it was given, else the registry's. Needs
    // ban_lock held.
    std::int64_t length_of(const _ban& b) const;
    void restore_lengths();

    // Rewrites the store file from `bans`, atomically. Needs `ban_lock` held.
    bool update_db();
    // Rewrites it from `bans` plus `ip`, about to be banned. Needs `ban_lock`.
    bool write_ahead(const std::string& ip);
    // Fills `bans` from the store file; only the constructor calls it.
    void load_db();

    void append_ban(const std::string& ip, std::int64_t at);
    void work();
    void expire_bans();
    void expire_failures();

    // Lock order: fail_lock, then change_lock, then white_lock or ban_lock
    // (never both), then the host-wide firewall lock (host_lock.h) inside each command,
    // which is a leaf. No path takes a lock while holding one that comes later.
    // on_event runs with none held.
    // `bans` and `banned` change only with change_lock and ban_lock both held.
    std::mutex ban_lock;     // bans, banned, the store file
    std::mutex fail_lock;    // failures
    std::mutex white_lock;   // white_list
    std::mutex change_lock;  // one insert-and-record or delete-and-forget at a time

    std::int64_t ban_duration;
    std::int64_t fail_window;
    std::uint32_t fail_limit;
    std::string db_path;
    std::unique_ptr<detail::store_file> store;  // the file behind db_path, locked
    options opts;

    ban_list bans;                                     // oldest first, as stored
    std::unordered_map<std::string, unsigned> banned;  // address -> entries in bans
    std::map<std::string, _fail> failures;
    std::vector<std::string> white_list;
    std::vector<detail::network> white_networks;            // the entries that parse
    std::unordered_map<std::string, std::int64_t> lengths;  // entry -> seconds, when not ban_duration
    std::unique_ptr<detail::history> past_bans;             // null unless repeat offenders are on

    std::atomic<bool> running;
    std::future<void> worker;  // last: started after everything it reads exists
};

}  // namespace orvane
