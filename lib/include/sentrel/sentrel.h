// sentrel - an in-process ban registry that blocks abusive IP addresses
// through ufw, lifts the bans after a set time and keeps them in a store file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
class store_file;
struct network;
class network_index;
class address_index;
class history;
struct fleet_link;       // the registry's side of a fleet (internal)
class firewall;          // the firewall behind a registry (internal)
struct registry_access;  // builds a registry over any firewall (internal)
struct control_link;     // what the control socket asks of the registry (internal)
class control_server;    // the control socket (internal)
class metrics;           // the counters behind `sentrel metrics` (internal)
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
            ban,      // a ban now in force
            lift,     // a ban lifted: rule deleted, entry gone
            refused,  // a ban or a failure refused: white-listed, not an address, or special (see `ban`)
            command_failed,  // the firewall did not confirm an insert or a delete
        };
        enum class reason {
            request,    // a call of `ban`
            failures,   // the failure limit
            expiry,     // the worker, at the end of the ban's length
            on_demand,  // a call of `lift`
            fleet,      // a ban or lift that another host of the fleet made
        };
        kind what;
        reason why;
        std::string address;  // the entry: the address, or its IPv6 network
        std::int64_t at;      // seconds since the epoch
        // How long the firewall command ran; zero when none ran.
        std::chrono::microseconds command{0};
    };

    // Which firewall holds the bans: ufw rules, or an nftables set (its own
    // table, bans in batches, timeouts kept by the kernel).
    enum class firewall { ufw, nft };

    // What the five-argument constructor takes beyond the four numbers and
    // the path; every member's default keeps the four-argument behaviour.
    struct options {
        firewall backend = firewall::ufw;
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

        // A fleet: hosts that share bans and failure counts through one Redis
        // server, at "HOST:PORT", "[IPV6]:PORT" or "unix:/PATH", or the
        // master that Sentinel names: "sentinel://HOST:PORT[,HOST:PORT...]/MASTER"
        // (IPv6 hosts in brackets), the sentinels asked in turn. Empty: this
        // host alone. A ban or lift on any host is in force on every host
        // (through each host's own firewall and store; a host's white list
        // still wins), `fail` counts across the fleet, and each host rebuilds
        // from the shared bans at start and after every reconnection. While
        // the server is unreachable the registry works alone and catches up
        // later. Hosts of one fleet use the same settings and agree on the
        // time (NTP).
        std::string redis;
        // Prefixes every key and the channel ("FLEET:bans"...), so that
        // several fleets can share one server. 1 to 64 letters, digits and
        // "_.-"; no ":", so that an ACL key pattern "~web:*" covers the fleet
        // "web" alone.
        std::string fleet = "sentrel";
        // Redis authentication: an ACL user ("default" when empty) and the
        // file whose first line is its password (none when empty). The file
        // is refused when it is a symlink, is owned by neither root nor this
        // process's user, or has any permission bit for group or others
        // (0600 or 0400 only). The server must answer as that
        // user: a refused password, a missing permission (NOPERM) or another
        // user keeps the registry alone for good, said on stderr once; any
        // other error (a full server, one loading its data) is tried again,
        // after half a second, twice as long after each such answer, up to
        // 8 s.
        std::string redis_user;
        std::string redis_password_file;

        // The control socket: the path of a Unix stream socket that the
        // registry listens on for its life, for the `sentrel` command (ban,
        // lift, list, status, metrics). Empty: none, and no thread for it.
        // Made 0660, of this user and the group "sentrel" when there is one
        // (else this user's group), in a directory that only its owner or root
        // may write; root, this user and members of the socket's group may
        // speak, anyone else is refused whatever the file's mode. A dead
        // socket of this user's there is replaced; a live one, or anything
        // else at the path, makes construction throw std::system_error naming
        // it. At most 16 clients at once, each dropped after 5 s of silence;
        // clients never hold a registry lock.
        std::string control;
    };

    // At most this many failure records are kept: past it, a new record drops
    // the oldest one, so a flood of distinct addresses cannot grow memory
    // without bound (about 130 to 160 bytes a record).
    static constexpr std::size_t max_failure_records = 100000;

    // Reads the store file at `db_path` (a missing file, or one that is no
    // regular file, means no bans), takes it for this registry alone and
    // starts the worker. The loaded bans are taken to be in force: no firewall
    // command runs. A ban lasts `ban_minutes`, a failure record lives
    // `fail_minutes`, and the `fail_limit`-th failure within it bans.
    //
    // Nothing on the way to `db_path` may be another user's, as OpenSSH
    // asks of ~/.ssh: every directory is owned by root or this process's user
    // and writable by no one else unless sticky, and every symlink, and the
    // store itself, is owned by root or this user. Trusted symlinks are
    // followed, and the file they lead to is the one rewritten. The registry
    // holds an flock on "STORE.lock" beside that file for its life (made
    // 0600; one of another user's or with a second link is refused) and
    // writes through "STORE.tmp" there (short hashed names for very long
    // store names); both are left in place.
    //
    // Throws std::invalid_argument for a store line whose time is not a
    // number or that is longer than 4096 bytes, std::out_of_range for a time
    // beyond 64 bits, std::system_error naming the path for a store that
    // exists but cannot be read, a path, symlink, store or lock file that the
    // rule above refuses, a store in use by another registry (of this process
    // or another) or a lock file that is no regular file, std::system_error
    // when the worker thread cannot start, and std::bad_alloc. Costs one read
    // of the store.
    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path);

    // The same, with `opts`. Also reads "STORE.history" when repeat offenders
    // are on, as the store is read (a missing or malformed history, or one
    // that is no regular file, means no past bans; one owned by another user
    // throws std::system_error naming it). Throws as above, and
    // std::invalid_argument for an ipv6_prefix of 0 or above 128.
    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path, const options& opts);

    // Stops the fleet's thread (waiting for a ban it is applying; its
    // connections are shut down, so a server that answers slowly or never
    // holds nothing up), then the worker, which may first
    // finish a pass (lifting expired bans, one firewall command per batch):
    // returns within about a second plus that pass. Active bans stay in the
    // firewall and in the store, for the next registry over it to lift. No
    // other thread may be using the registry.
    ~sentrel();

    sentrel(const sentrel&) = delete;
    sentrel& operator=(const sentrel&) = delete;

    // Bans `ip`, an IPv4 or IPv6 address in text form, or a network in CIDR
    // form ("203.0.113.0/24", "2001:db8::/48"). A network's entry is the
    // network with its host bits cleared ("198.51.100.7/24" bans and stores
    // "198.51.100.0/24"), a network of the whole length ("/32", "/128") is the
    // address itself, and "/0" is refused; under ipv6_prefix an IPv6 network
    // longer than the prefix stands for its /ipv6_prefix network. A network
    // that holds a white-listed address or overlaps a white-listed network is
    // refused. On nftables a network that overlaps another network in force
    // is refused by the kernel (the ban fails, `command_failed`). True when the address is
    // banned and the store file records it; true at once, with no command and
    // no new ban time, when it is already banned. False when it is
    // white-listed (also when listed while the call waited for another ban's
    // command to end), is not a plain address, is special (loopback,
    // 127.0.0.0/8 and ::1; unspecified, 0.0.0.0 and ::; multicast,
    // 224.0.0.0/4 and ff00::/8; the broadcast 255.255.255.255; their
    // IPv4-mapped forms; under ipv6_prefix, a network holding one of them: the
    // `refused` event), the firewall did not confirm the
    // rule, or the store could not be written (the rule is then in force and
    // `is_banned` answers true). The store names the address before the
    // command runs, so a crash meanwhile leaves no rule that the next registry
    // over the store does not lift; a ban does not cut connections already
    // open (ufw accepts established traffic first). An IPv4-mapped IPv6 text
    // bans its IPv4 address. Thread-safe. Runs a firewall command (two when
    // ufw refuses position 1) and appends one line to the store, whatever the
    // number of bans listed: slow with ufw, milliseconds with nft. Bans wait
    // for the command that is running, then go in the next one together (up
    // to the firewall's batch size; ufw takes one address a command); readers
    // never wait for it. In a fleet the ban is then sent to the others in the
    // background: it never waits for the server.
    bool ban(const std::string& ip);

    // Bans every entry of `ips` (addresses or networks, as above); one answer
    // per entry, in order. White-listed, malformed and repeated entries answer
    // false without stopping the rest. The entries go to the firewall in the
    // batches `ban` makes (nftables: up to 1,000 a command; ufw: one command
    // each), and to the store in one append per batch. Thread-safe; slow as
    // that many bans.
    std::vector<bool> ban(const std::vector<std::string>& ips);

    // Counts one failed attempt from `ip`. The failure that brings the count of
    // the current record to the limit drops the record, then bans the address
    // (as `ban`, slow) and returns once the ban is done, whatever its outcome;
    // other calls do not wait for that ban. The window runs from the record's
    // first failure; the first failure of a record only opens it. False, with
    // nothing counted and the `refused` event, for a white-listed or special
    // address (see `ban`) and for a text that is no address (`ban` refuses it
    // too: counting any text would let a flood of long ones fill memory); true
    // otherwise.
    // Thread-safe; fast (logarithmic in the records) except on the failure
    // that bans. In a fleet the count is the fleet's (one round trip to the
    // server, at most about 200 ms; counted here alone when the server does
    // not answer in time), and the failure that reaches the limit on any
    // host bans on every host.
    bool fail(const std::string& ip);

    // Forgets the failure record of `ip` (in a fleet, the fleet's too: one
    // round trip, bounded as for `fail`). True when there was one.
    // Thread-safe; fast; never waits for a firewall command.
    bool unfail(const std::string& ip);

    // Adds addresses to the white list, which lives in memory only: they are
    // never banned nor counted from then on. A ban already in force is not
    // lifted, and repeated addresses are kept once. Thread-safe; linear in the
    // list's length; never waits for a firewall command.
    void add_white_list(const std::string& ip);
    void add_white_list(const std::vector<std::string>& ips);

    // True when `ip` is listed as banned (under ipv6_prefix: when its network
    // is), or is an address inside a banned network; a network text is
    // looked up as its entry. Thread-safe; constant time (one hash lookup per
    // prefix length of the networks banned); never waits for a firewall
    // command, nor for a ban's store write (only for the rewrite that follows
    // a lift).
    bool is_banned(const std::string& ip);

    // True when `ip` is on the white list: listed as that text, or an address
    // equal to a listed one in any spelling (an IPv4-mapped IPv6 address
    // equals its IPv4 address) or inside a listed network ("10.0.0.0/8",
    // "2001:db8::/32"). Thread-safe; linear in the list's length; never waits
    // for a firewall command.
    bool is_in_white_list(const std::string& ip);

    // Lifts the ban of `ip` (an address, or a network as `ban` takes it) now,
    // as the worker does at expiry: deletes the rule, drops the entry (and its
    // duplicates), rewrites the store, and
    // forgets the failure record. True when `ip` was banned and no longer is;
    // false when it was not banned or the firewall kept the rule (the ban then
    // stays, for the worker to lift at its time). In a fleet every host lifts
    // it too. An address inside a banned network is not banned on its own:
    // its lift answers false and lifts nothing. The rule (or nftables
    // element) is deleted only when no other listed entry stands for the same
    // address or network ("fd86::2" and "FD86::2", "::ffff:10.0.0.1" and
    // "10.0.0.1"): it stays in force for them until their own end. Thread-safe;
    // runs one firewall command and rewrites the store: slow.
    bool lift(const std::string& ip);

    // The active bans, oldest first, as the store lists them. Thread-safe;
    // linear in their number; never waits for a firewall command.
    std::vector<_ban> active_bans();

    // True when this registry shares its bans with the fleet right now: a
    // `redis` server is set, reached, answered as `redis_user` and the bans
    // have been reconciled with it since the last connection. Thread-safe;
    // never waits.
    bool is_in_fleet() const;

private:
    friend struct detail::registry_access;
    friend struct detail::fleet_link;
    friend struct detail::control_link;
    using ban_list = std::vector<_ban>;
    using event_list = std::vector<event>;

    // One caller's ban, waiting for a command or carried by one.
    struct ban_ticket {
        const std::string& ip;     // as the caller gave it
        const std::string& entry;  // what is banned: the address, or its IPv6 network
        event::reason why;
        std::int64_t expiry = 0;  // a fleet's ban: when it ends; else 0, the registry decides
        bool done = false;        // set by the leader once the batch has been answered
        bool result = false;
        event::kind outcome = event::kind::ban;  // what to tell on_event, unless `quiet`
        bool quiet = true;
        std::chrono::microseconds command{0};
    };

    // A failure record, and its place in the order records are dropped in.
    struct failure_entry {
        _fail record;
        std::list<const std::string*>::iterator age;
    };

    sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
            const std::string& db_path, const options& opts, std::unique_ptr<detail::firewall> fw);

    // The two ufw commands: insert "deny from IP to any" as rule 1, and
    // delete it. They touch no registry state; private, since a rule made
    // outside a registry is never lifted.
    static bool ufw_ban(const std::string& ip);
    static bool ufw_unban(const std::string& ip);

    // `ban`, telling on_event why.
    bool ban_for(const std::string& ip, event::reason why);
    // Queues `mine` and waits until each is answered, leading batches
    // meanwhile when the token is free.
    void submit(const std::vector<ban_ticket*>& mine);

    // The leader token: whoever holds it runs the firewall's commands and
    // changes `bans`. The worker asks for it ahead of waiting bans.
    void take_token();
    void give_token();
    // Holds the token for a scope, given back on every way out.
    class token_hold {
    public:
        explicit token_hold(sentrel& registry) : owner(registry) { owner.take_token(); }
        ~token_hold() { owner.give_token(); }
        token_hold(const token_hold&) = delete;
        token_hold& operator=(const token_hold&) = delete;

    private:
        sentrel& owner;
    };
    // Under queue_lock (given up meanwhile): waits while callers keep arriving.
    void gather(std::unique_lock<std::mutex>& lock);
    // Under queue_lock: the oldest waiting tickets, as many as one command takes.
    std::vector<ban_ticket*> next_batch();
    // With the token: answers each ticket (results only; the caller marks them done).
    void run_batch(const std::vector<ban_ticket*>& batch);
    // With the token: lifts `entries` in one command, drops every entry of each
    // one lifted and records that beside the store (or rewrites it). Adds what
    // happened to `events`.
    void unban(const std::vector<std::string>& entries, event::reason why, event_list& events);

    // Calls on_event for each, with no lock held; swallows what it throws.
    void emit(const event_list& events) const;
    void note(event_list& events, event::kind what, event::reason why, const std::string& address,
              std::chrono::microseconds command = {}) const;

    // The entry that stands for `ip`: its IPv6 network under ipv6_prefix,
    // made in `scratch`; else `ip` itself.
    const std::string& entry_of(const std::string& ip, std::string& scratch) const;
    // The entry that a ban of `text` (an address or a network) keeps, made in
    // `scratch` when it differs; empty for a network text that bans nothing.
    const std::string& ban_entry(const std::string& text, std::string& scratch) const;
    // Under ban_lock: `bans` gained its first entry `e`, or lost its last.
    void index_entry(const std::string& e);
    void unindex_entry(const std::string& e);
    // Under ban_lock: the entries of `todo` whose rule no entry outside
    // `todo` needs, one for each rule.
    std::vector<std::string> rules_to_delete(const std::vector<std::string>& todo);
    // True when `ip` or the entry that stands for it meets the white list.
    bool white_listed(const std::string& ip, const std::string& entry);
    // True when `entry` is listed in `bans`.
    bool listed(const std::string& entry);

    // Repeat offenders: the length a new ban of `entry` gets, and the memory
    // of a batch's bans (one file rewrite, outside ban_lock). Need the token.
    std::int64_t next_length(const std::string& entry);
    void remember(const std::vector<_ban>& fresh, const std::vector<std::int64_t>& times,
                  const std::vector<std::int64_t>& length);
    // A ban's own length: the one it was given, else the registry's. Needs
    // the token or ban_lock.
    std::int64_t length_of(const _ban& b) const;
    void restore_lengths();

    // Rewrites the store file from `bans`, atomically. Needs the token.
    bool update_db();
    // Makes the store name `entries`, about to be banned, besides the list: one
    // append, or a whole rewrite when the store lags; `at` is where their
    // lines begin. Needs the token.
    bool write_ahead(const std::vector<_ban>& entries, bool existed, std::int64_t& at);
    // Puts `times` in place of the times of `entries`' lines at `at`. False
    // when it cannot (the store then needs a rewrite). Needs the token.
    bool correct_times(const std::vector<_ban>& entries, std::int64_t at,
                       const std::vector<std::int64_t>& times);
    // Fills `bans` from the store file; only the constructor calls it.
    void load_db();
    // What remains of the ban `b`, in seconds (at least 1).
    std::int64_t seconds_left(const _ban& b) const;

    void append_ban(const std::string& ip, std::int64_t at);
    void forget_failure(std::map<std::string, failure_entry>::iterator it);
    void work();
    void ensure_firewall();
    void expire_bans();
    void fold_lifts();
    void expire_failures();

    // Lock order: fail_lock, then white_lock; queue_lock alone; ban_lock or
    // white_lock alone (never both). Locks are held only briefly: no firewall
    // command runs under any of them, nor on_event. Commands run with the
    // token (a scoped token_hold: taken under queue_lock, then held without
    // it), which holds the host-wide firewall lock (host_lock.h) inside each
    // ufw command. `bans`,
    // `banned` (with `networks`, `addresses` and `aliases`) and `lengths` change only
    // with the token held and ban_lock; the store file, the history and
    // store_behind belong to the token's holder, so lookups wait for no write
    // but a lift's rewrite. The fleet's two locks (fleet.cpp) are leaves,
    // taken under none of these; so are the control socket's (control.cpp),
    // whose threads take the token or one of these alone and never hold one
    // of theirs while calling the registry.
    std::mutex ban_lock;                 // bans, banned, networks, addresses, aliases, lengths
    std::mutex fail_lock;                // failures, failure_age
    std::mutex white_lock;               // white_list, white_networks
    std::mutex queue_lock;               // waiting, leading, lift_waiting, last_batch, tickets' fields
    std::condition_variable token_free;  // a batch answered, or the token given back

    std::int64_t ban_duration;
    std::int64_t fail_window;
    std::uint32_t fail_limit;
    std::string db_path;
    options opts;
    std::unique_ptr<detail::store_file> store;  // the file behind db_path, locked
    std::unique_ptr<detail::firewall> fw;

    ban_list bans;                                     // oldest first, as stored
    std::unordered_map<std::string, unsigned> banned;  // address -> entries in bans
    std::unique_ptr<detail::network_index> networks;   // the network entries of `banned`
    std::unique_ptr<detail::address_index> addresses;  // its IPv4 address entries, by value
    std::atomic<bool> any_networks{false};             // `networks` is not empty (set under ban_lock)
    // Rule text -> the entries of `banned` that stand for it in another spelling.
    std::unordered_map<std::string, unsigned> aliases;
    bool store_behind = false;  // the store may not hold the list: rewrite it whole next time
    std::map<std::string, failure_entry> failures;
    std::list<const std::string*> failure_age;  // keys of `failures`, oldest record first
    std::vector<std::string> white_list;
    std::vector<detail::network> white_networks;            // the entries that parse
    std::unordered_map<std::string, std::int64_t> lengths;  // entry -> seconds, when not ban_duration
    std::unique_ptr<detail::history> past_bans;             // null unless repeat offenders are on
    std::unique_ptr<detail::fleet_link> fleet;              // null unless `redis` is set

    std::vector<ban_ticket*> waiting;  // oldest first
    bool leading = false;              // the token is taken
    bool lift_waiting = false;         // the worker waits for the token
    std::size_t last_batch = 0;        // tickets the last batch carried

    std::atomic<bool> running;
    std::atomic<bool> resting{false};                        // the worker sleeps: cleared to wake it early
    std::future<void> worker;                                // started after everything it reads exists
    std::unique_ptr<detail::metrics> counters;               // null unless `control` is set
    std::unique_ptr<detail::control_server> control_socket;  // last: gone first, calls everything above
};

}  // namespace orvane
