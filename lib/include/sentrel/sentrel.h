// sentrel - an in-process ban registry that blocks abusive IP addresses
// through ufw, lifts the bans after a set time and keeps them in a store file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

namespace detail {
class firewall;          // the firewall behind a registry (internal)
struct registry_access;  // builds a registry over any firewall (internal)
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
// (`sudo ufw insert 1 ...`), records the ban and appends it to the store file.
// A background worker wakes once a minute, deletes the rules of the bans that
// have lasted the ban length (rewriting the store) and drops expired failure
// records. Addresses are compared byte for byte: "fd00::1" and "fd00:0::1" are
// different entries.
//
// Calls that run a firewall command take a few hundred milliseconds with ufw:
// `ban`, `fail` when it reaches the limit, and the destructor when the worker
// is lifting bans. Firewall commands never overlap, in this process or across
// processes that use this library. Bans asked for while a command runs wait
// together and go in the next command, as many as the firewall takes in one
// (ufw: one address per command). The registry is neither copyable nor
// movable: its worker refers to it.
class sentrel {
public:
    // Which firewall holds the bans.
    enum class firewall { ufw, nft };

    struct options {
        firewall backend = firewall::ufw;
    };

    // At most this many failure records are kept: past it, a new record drops
    // the oldest one, so a flood of distinct addresses cannot grow memory
    // without bound.
    static constexpr std::size_t max_failure_records = 100000;

    // Reads the store file at `db_path` (a missing file means no bans) and
    // starts the worker. The loaded bans are taken to be in force: with ufw no
    // firewall command runs. A ban lasts `ban_minutes`, a failure record lives
    // `fail_minutes`, and the `fail_limit`-th failure within it bans.
    //
    // Throws std::invalid_argument or std::out_of_range for a store line whose
    // time is not a number or does not fit in 64 bits, and std::system_error
    // when the worker thread cannot start. Costs one read of the store.
    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path);
    // The same over the firewall that `opts` chooses.
    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path, const options& opts);

    // Stops the worker, which may first finish a pass (lifting expired bans,
    // one firewall command per batch): returns within about a second plus that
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
    // ufw refuses position 1) and appends one line to the store, whatever the
    // number of bans listed: slow with ufw. Bans wait for the command that is
    // running, then go in the next one together; readers never wait for it.
    bool ban(const std::string& ip);

    // Counts one failed attempt from `ip`. The failure that brings the count of
    // the current record to the limit drops the record, then bans the address
    // (as `ban`, slow) and returns once the ban is done, whatever its outcome;
    // other calls do not wait for that ban. The window runs from the record's
    // first failure; the first failure of a record only opens it. False, with
    // nothing counted, for a white-listed address; true otherwise.
    // Thread-safe; fast (logarithmic in the records) except on the failure
    // that bans.
    bool fail(const std::string& ip);

    // Forgets the failure record of `ip`. True when there was one. Thread-safe;
    // fast; never waits for a firewall command.
    bool unfail(const std::string& ip);

    // Adds addresses to the white list, which lives in memory only: they are
    // never banned nor counted from then on. A ban already in force is not
    // lifted, and repeated addresses are kept once. Thread-safe; linear in the
    // list's length; never waits for a firewall command.
    void add_white_list(const std::string& ip);
    void add_white_list(const std::vector<std::string>& ips);

    // True when `ip` is listed as banned. Thread-safe; constant time; never
    // waits for a firewall command, nor for a ban's store write (only for the
    // rewrite that follows a lift).
    bool is_banned(const std::string& ip);

    // True when `ip` is on the white list. Thread-safe; linear in the list's
    // length; never waits for a firewall command.
    bool is_in_white_list(const std::string& ip);

private:
    friend struct detail::registry_access;
    using ban_list = std::vector<_ban>;

    // One caller's ban, waiting for a command or carried by one.
    struct ban_ticket {
        const std::string& address;
        bool done = false;  // set by the leader once the batch has been answered
        bool result = false;
    };

    // A failure record, and its place in the order records are dropped in.
    struct failure_entry {
        _fail record;
        std::list<const std::string*>::iterator age;
    };

    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path, std::unique_ptr<detail::firewall> fw);

    // The two ufw commands: insert "deny from IP to any" as rule 1, and
    // delete it. They touch no registry state; private, since a rule made
    // outside a registry is never lifted.
    static bool ufw_ban(const std::string& ip);
    static bool ufw_unban(const std::string& ip);

    // The leader token: whoever holds it runs the firewall's commands and
    // changes `bans`. The worker asks for it ahead of waiting bans.
    void take_token();
    void give_token();
    // Under queue_lock (given up meanwhile): waits while callers keep arriving.
    void gather(std::unique_lock<std::mutex>& lock);
    // Under queue_lock: the oldest waiting tickets, as many as one command takes.
    std::vector<ban_ticket*> next_batch();
    // With the token: answers each ticket (results only; the caller marks them done).
    void run_batch(const std::vector<ban_ticket*>& batch);
    // With the token: lifts `ips` in one command, drops every entry of each
    // address lifted and rewrites the store.
    void lift(const std::vector<std::string>& ips);

    // Rewrites the store file from `bans`, atomically. Needs the token.
    bool update_db();
    // Makes the store name `entries`, about to be banned, besides the list: one
    // append, or a whole rewrite when the store lags. Needs the token.
    bool write_ahead(const std::vector<_ban>& entries, bool existed);
    // Fills `bans` from the store file; only the constructor calls it.
    void load_db();
    // What remains of a ban recorded at `at`, in seconds (at least 1).
    std::int64_t seconds_left(std::int64_t at) const;

    void append_ban(const std::string& ip, std::int64_t at);
    void forget_failure(std::map<std::string, failure_entry>::iterator it);
    void work();
    void ensure_firewall();
    void expire_bans();
    void expire_failures();

    // Lock order: fail_lock, then white_lock; queue_lock alone; ban_lock or
    // white_lock alone (never both). Locks are held only briefly: no firewall
    // command runs under any of them. Commands run with the token (taken under
    // queue_lock, then held without it), which holds the host-wide firewall lock
    // (host_lock.h) inside each command. `bans` and `banned` change only with
    // the token held and ban_lock; the store file and store_behind belong to
    // the token's holder, so lookups wait for no write but a lift's rewrite.
    std::mutex ban_lock;                 // bans, banned
    std::mutex fail_lock;                // failures, failure_age
    std::mutex white_lock;               // white_list
    std::mutex queue_lock;               // waiting, leading, lift_waiting, tickets' done and result
    std::condition_variable token_free;  // a batch answered, or the token given back

    std::int64_t ban_duration;
    std::int64_t fail_window;
    std::uint32_t fail_limit;
    std::string db_path;
    std::unique_ptr<detail::firewall> fw;

    ban_list bans;                                     // oldest first, as stored
    std::unordered_map<std::string, unsigned> banned;  // address -> entries in bans
    bool store_behind = false;  // the store may not hold the list: rewrite it whole next time
    std::map<std::string, failure_entry> failures;
    std::list<const std::string*> failure_age;  // keys of `failures`, oldest record first
    std::vector<std::string> white_list;

    std::vector<ban_ticket*> waiting;  // oldest first
    bool leading = false;              // the token is taken
    bool lift_waiting = false;         // the worker waits for the token

    std::atomic<bool> running;
    std::future<void> worker;  // last: started after everything it reads exists
};

}  // namespace orvane
