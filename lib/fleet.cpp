#include "fleet.h"

#include <stdexcept>

#ifdef SENTREL_HAVE_HIREDIS

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "address.h"
#include "fleet_clock.h"
#include "fleet_journal.h"
#include "fleet_order.h"
#include "path_check.h"
#include "run.h"

namespace orvane::detail {

namespace {

// Bounds, in real milliseconds, each for a whole exchange (every byte of the
// replies, however slowly they come): a caller's `fail` waits at most
// `count_ms` for the server; the fleet's own thread, which nobody waits
// for, longer (a connection's set-up, or the replies of one batch, within
// `command_ms`).
constexpr int connect_ms = 500;
constexpr int command_ms = 2000;
constexpr int count_ms = 200;
constexpr int state_ms = 30000;  // the read of every shared ban: large
constexpr std::int64_t retry_ms = 500;
constexpr std::int64_t retry_max_ms = 8000;  // the back-off's ceiling
// What one reply may take before the connection is dropped: the fleet's
// reads of every shared ban are large (about 60 bytes a ban); a caller's
// count and a channel's message are small.
constexpr std::size_t state_cap = std::size_t{256} << 20;
constexpr std::size_t small_cap = std::size_t{64} << 10;
constexpr std::int64_t ping_ms = 1000;
constexpr std::int64_t expire_again_ms = 1500;
// The journal is rewritten for bans at most this often, and never more than a
// tenth of the time (a long journal takes long to write).
constexpr std::int64_t save_ms = 200;
// A safety net only (every connection reconciles): a server emptied without
// a restart. Costs a read of every shared ban.
constexpr std::int64_t reconcile_ms = 300000;
// An operation's time may run ahead of this host's clock by at most this
// much (other hosts' clocks); a record further ahead is no record.
constexpr std::int64_t ahead_ms = 86400000;
// What a host remembers and keeps to send; past it the oldest goes.
constexpr std::size_t record_limit = fleet_journal::max_records / 2;

// INCR with the window set by the record's first failure, and the record
// dropped by the failure that reaches the threshold: exactly one caller in
// the fleet sees the count reach it.
constexpr const char* count_script =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "if n >= tonumber(ARGV[2]) then redis.call('DEL', KEYS[1]) end "
    "return n";

// Applies one operation when it is newer than the entry's last (ties by
// host id, compared as bytes as the hosts do), and answers with the last
// operation that holds: this one, or the newer one already there.
// KEYS: bans, lifted, ops, the entry's failures; ARGV: kind, ms, host, end,
// entry, channel.
constexpr const char* op_script =
    "local cur = redis.call('HGET', KEYS[3], ARGV[5]) "
    "local ms = tonumber(ARGV[2]) "
    "if cur then "
    "  local m, h = string.match(cur, '^%l+ (%d+) (%w+) %d+$') "
    "  if m and (tonumber(m) > ms or (tonumber(m) == ms and h >= ARGV[3])) then return cur end "
    "end "
    "local op = ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3] .. ' ' .. ARGV[4] "
    "redis.call('HSET', KEYS[3], ARGV[5], op) "
    "if ARGV[1] == 'ban' then "
    "  redis.call('ZADD', KEYS[1], ARGV[4], ARGV[5]) "
    "  redis.call('ZREM', KEYS[2], ARGV[5]) "
    "  redis.call('PUBLISH', ARGV[6], 'ban ' .. ARGV[3] .. ' ' .. ARGV[4] .. ' ' .. ARGV[5] .. ' ' .. "
    "ARGV[2]) "
    "else "
    "  local at = string.sub(ARGV[2], 1, -4) "
    "  if at == '' then at = '0' end "
    "  redis.call('ZREM', KEYS[1], ARGV[5]) "
    "  redis.call('ZADD', KEYS[2], at, ARGV[5]) "
    "  redis.call('DEL', KEYS[4]) "
    "  redis.call('PUBLISH', ARGV[6], 'lift ' .. ARGV[3] .. ' ' .. at .. ' ' .. ARGV[5] .. ' ' .. ARGV[2]) "
    "end "
    "return op";

// Drops the bans that have ended, and their records. KEYS: bans, ops;
// ARGV: now (seconds).
constexpr const char* expire_script =
    "local gone = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1]) "
    "for _, e in ipairs(gone) do "
    "  local cur = redis.call('HGET', KEYS[2], e) "
    "  if cur and string.sub(cur, 1, 4) == 'ban ' then redis.call('HDEL', KEYS[2], e) end "
    "end "
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1]) "
    "return #gone";

// Drops the records named, each only while it is still the one read: a
// newer operation written meanwhile stays. ARGV: entry, record, ...
constexpr const char* clean_script =
    "local n = 0 "
    "for i = 1, #ARGV, 2 do "
    "  if redis.call('HGET', KEYS[1], ARGV[i]) == ARGV[i + 1] then "
    "    redis.call('HDEL', KEYS[1], ARGV[i]) n = n + 1 "
    "  end "
    "end "
    "return n";

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The time of every operation this host makes, in milliseconds: the one
// place where its clock enters an order.
std::int64_t order_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool same_op(const fleet_op& a, const fleet_op& b) {
    return a.what == b.what && a.ms == b.ms && a.host == b.host && a.end == b.end;
}

// Every connection open, so that stop() can shut them down under a thread
// that waits on one: a server that answers one byte at a time then ends
// the wait at once. A socket is freed under the lock, so no descriptor
// number is shut down after it was reused.
class socket_list {
public:
    bool add(int fd) {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return false;
        fds.insert(fd);
        return true;
    }
    void free(redisContext* c) {
        std::lock_guard<std::mutex> guard(lock);
        fds.erase(c->fd);
        redisFree(c);
    }
    void shut_all() {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }

private:
    std::mutex lock;  // fds, closed: a leaf
    std::unordered_set<int> fds;
    bool closed = false;
};

struct free_context {
    socket_list* list = nullptr;
    void operator()(redisContext* c) const {
        if (c == nullptr) return;
        if (list != nullptr) {
            list->free(c);
        } else {
            redisFree(c);
        }
    }
};
using context = std::unique_ptr<redisContext, free_context>;

struct free_reply {
    void operator()(redisReply* r) const {
        if (r != nullptr) freeReplyObject(r);
    }
};
using reply = std::unique_ptr<redisReply, free_reply>;

// hiredis allocates an array's slots as soon as it reads the count: a count
// is held to what the bytes allowed for the reply could fill (three bytes
// an element at least). The reader's privdata points at that allowance.
redisReplyObjectFunctions capped_functions;
redisReplyObjectFunctions* default_functions = nullptr;
std::size_t state_allowance = state_cap;
std::size_t small_allowance = small_cap;

void* capped_array(const redisReadTask* task, int elements) {
    const std::size_t allowed =
        task->privdata == nullptr ? 0 : *static_cast<const std::size_t*>(task->privdata);
    if (elements < 0 || static_cast<std::size_t>(elements) > allowed / 3) return nullptr;
    return default_functions->createArray(task, elements);
}

// A connection with a bound on what one reply may take.
struct connection {
    context c;
    std::size_t cap = small_cap;
    std::size_t fed = 0;  // bytes read since the last whole reply
    explicit operator bool() const { return c != nullptr; }
    redisContext* operator->() const { return c.get(); }
    void reset() {
        c.reset();
        fed = 0;
    }
};

// Every argument goes as it is, binary-safe: no command text is ever built.
struct arguments {
    explicit arguments(const std::vector<std::string>& args) {
        for (const auto& a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
    }
    int count() const { return static_cast<int>(argv.size()); }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
};

void append(connection& c, const std::vector<std::string>& args) {
    arguments a(args);
    redisAppendCommandArgv(c.c.get(), a.count(), a.argv.data(), a.lengths.data());
}

// Waits on the socket until `until` (real ms): sends what is queued, reads
// what came. False, the connection then unusable, on a timeout, an error,
// a reply past the cap or a socket shut down.
bool exchange(connection& c, std::int64_t until) {
    redisContext* rc = c.c.get();
    if (rc->err != 0) return false;
    const bool sending = rc->obuf != nullptr && rc->obuf[0] != '\0';
    const std::int64_t left = until - real_ms();
    if (left <= 0) return false;
    pollfd p{rc->fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return real_ms() < until;
    if ((p.revents & POLLOUT) != 0) {
        int done = 0;
        if (redisBufferWrite(rc, &done) != REDIS_OK) return false;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[16384];
        const ssize_t n = ::read(rc->fd, buffer, sizeof buffer);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;  // closed, or shut down by stop()
        c.fed += static_cast<std::size_t>(n);
        if (c.fed > c.cap || redisReaderFeed(rc->reader, buffer, static_cast<std::size_t>(n)) != REDIS_OK) {
            return false;
        }
    }
    return true;
}

// The next whole reply, if one is there already.
bool take(connection& c, reply& out) {
    void* r = nullptr;
    if (redisGetReplyFromReader(c.c.get(), &r) != REDIS_OK) return false;
    out.reset(static_cast<redisReply*>(r));
    if (r != nullptr) c.fed = c.c->reader->len - c.c->reader->pos;
    return true;
}

// The next reply, waited for until `until`; null when none came whole.
reply next_reply(connection& c, std::int64_t until) {
    for (;;) {
        reply r;
        if (!take(c, r)) return nullptr;
        if (r) return r;
        if (!exchange(c, until)) return nullptr;
    }
}

// One command and its reply, all within `ms`: null when it did not come.
reply call(connection& c, const std::vector<std::string>& args, int ms) {
    append(c, args);
    return next_reply(c, real_ms() + ms);
}

bool is_error(const reply& r) {
    return !r || r->type == REDIS_REPLY_ERROR;
}

std::string text_of(const redisReply* r) {
    return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
                            r->type == REDIS_REPLY_ERROR)
               ? std::string(r->str, r->len)
               : std::string();
}

// Decimal digits only, the whole text, within 64 bits.
bool parse_int(const std::string& text, std::int64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    std::int64_t v = 0;
    const char* end = text.data() + text.size();
    const auto got = std::from_chars(text.data(), end, v);
    if (got.ec != std::errc() || got.ptr != end) return false;
    out = v;
    return true;
}

// A score as Redis writes it ("1767225600", "1.5e+10", "inf"): a time in
// seconds, finite, not negative, within 64 bits, else none.
bool parse_score(const std::string& text, std::int64_t& out) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto got = std::from_chars(text.data(), end, v);
    if (got.ec != std::errc() || got.ptr != end || !std::isfinite(v) || v < 0 || v >= 9.2e18) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// A server's error that no retry mends: a refused (or missing) password or
// a missing permission. Any other (too many clients, loading, a failover)
// passes.
bool is_final(const std::string& error) {
    return error.rfind("WRONGPASS", 0) == 0 || error.rfind("NOPERM", 0) == 0 ||
           error.rfind("NOAUTH", 0) == 0 || error.find("invalid password") != std::string::npos ||
           error.find("invalid username-password") != std::string::npos;
}

struct server_address {
    bool local = false;  // a Unix socket
    std::string where;   // its path, or the host
    int port = 0;
};

server_address parse_server(const std::string& text) {
    server_address a;
    if (text.rfind("unix:", 0) == 0) {
        a.local = true;
        a.where = text.substr(5);
        if (a.where.empty() || a.where.find('\0') != std::string::npos) {
            throw std::invalid_argument("sentrel: redis: no socket path after \"unix:\"");
        }
        return a;
    }
    const auto colon = text.rfind(':');
    std::int64_t port = 0;
    if (colon == std::string::npos || !parse_int(text.substr(colon + 1), port) || port < 1 || port > 65535) {
        throw std::invalid_argument("sentrel: redis must be HOST:PORT, [IPV6]:PORT or unix:PATH");
    }
    a.where = text.substr(0, colon);
    if (a.where.size() > 2 && a.where.front() == '[' && a.where.back() == ']') {
        a.where = a.where.substr(1, a.where.size() - 2);
    }
    if (a.where.empty() || a.where.find_first_of(std::string("[]\0 ", 4)) != std::string::npos) {
        throw std::invalid_argument("sentrel: redis must be HOST:PORT, [IPV6]:PORT or unix:PATH");
    }
    a.port = static_cast<int>(port);
    return a;
}

// "sentinel://HOST:PORT[,HOST:PORT...]/MASTER": the sentinels to ask, in
// turn, for the address of the master MASTER. A host with ":" in it (IPv6)
// must be in brackets, so that no port is read from it by mistake.
bool parse_sentinels(const std::string& text, std::vector<server_address>& sentinels, std::string& master) {
    const std::string scheme = "sentinel://";
    if (text.rfind(scheme, 0) != 0) return false;
    const std::string usage = "sentrel: redis must be sentinel://HOST:PORT[,HOST:PORT...]/MASTER";
    const auto slash = text.find('/', scheme.size());
    if (slash == std::string::npos) throw std::invalid_argument(usage);
    master = text.substr(slash + 1);
    const bool named =
        !master.empty() && master.size() <= 128 && std::all_of(master.begin(), master.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                   ch == '_' || ch == '.' || ch == '-';
        });
    if (!named) throw std::invalid_argument(usage + ": MASTER is letters, digits, '_', '.' and '-'");
    const std::string list = text.substr(scheme.size(), slash - scheme.size());
    std::size_t at = 0;
    for (;;) {
        const auto comma = list.find(',', at);
        const std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto colon = one.rfind(':');
        const bool bracketed = !one.empty() && one.front() == '[';
        if (one.rfind("unix:", 0) == 0 || colon == std::string::npos ||
            (!bracketed && one.find(':') != colon) || (bracketed && one[colon - 1] != ']')) {
            throw std::invalid_argument(usage);
        }
        try {
            sentinels.push_back(parse_server(one));
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument(usage);
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

void check_name(const std::string& name) {
    const bool ok = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '.' || ch == '-';
    });
    // No ":": an ACL pattern "~web:*" would cover the keys of a fleet "web:x".
    if (!ok) throw std::invalid_argument("sentrel: fleet: 1 to 64 letters, digits and \"_.-\"");
}

// A write to a server that has gone raises SIGPIPE, whose default ends the
// process: held back for the calls of a caller's thread, and the one it
// raised taken back before the thread's mask is restored.
class no_sigpipe {
public:
    no_sigpipe() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    ~no_sigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    no_sigpipe(const no_sigpipe&) = delete;
    no_sigpipe& operator=(const no_sigpipe&) = delete;

private:
    sigset_t pipe;
    sigset_t old;
    bool was_pending = false;
};

std::string random_id() {
    std::random_device rd;
    char out[17];
    std::snprintf(out, sizeof out, "%08x%08x", rd(), rd());
    return out;
}

// The server would not have us: stay alone, say it once.
struct refusal {
    std::string why;
};

class redis_fleet final : public fleet {
public:
    redis_fleet(const fleet_settings& settings, fleet_member& member)
        : settings(settings),
          member(member),
          bans_key(settings.name + ":bans"),
          lifted_key(settings.name + ":lifted"),
          ops_key(settings.name + ":ops"),
          channel(settings.name + ":events") {
        fleet_journal kept;
        // Where it really is, as for the store: read and replaced there.
        if (!settings.journal.empty()) journal = trusted_path(settings.journal, "the fleet's journal");
        if (!journal.empty()) kept = load_journal(journal);
        // The same id across restarts: the order of this host's operations
        // stays as it was.
        id = kept.id.empty() ? random_id() : kept.id;
        known = std::move(kept.records);
        for (const auto& k : known) {
            if (k.second.pending) outbox.insert(k.first);
        }
        // Rewritten whole at once: a line torn by a crash is gone before
        // the next lift's line is appended.
        if (!journal.empty()) save();
        if (!parse_sentinels(settings.server, sentinels, master_name)) server = parse_server(settings.server);
        check_name(settings.name);
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "sentrel: fleet: eventfd");
    }

    ~redis_fleet() override {
        stop();
        ::close(wake_fd);
    }

    void start() override { thread = std::thread(&redis_fleet::run, this); }

    void stop() override {
        stopping = true;
        wake();
        // A call waiting on a server that dribbles its reply ends at once.
        sockets.shut_all();
        if (thread.joinable()) thread.join();
        if (dirty) save();
    }

    bool connected() const override { return up; }

    void banned(const std::string& entry, std::int64_t expiry) override {
        {
            std::lock_guard<std::mutex> guard(state_lock);
            made(entry, fleet_op{fleet_op::kind::ban, 0, "", clock.to_server_s(expiry)});
        }
        wake();
    }
    void lifted(const std::string& entry, std::int64_t /*at*/) override {
        fleet_record lift;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            made(entry, fleet_op{fleet_op::kind::lift, 0, "", 0});
            lift = known[entry];
        }
        // On disk before the caller hears that it is lifted: one line, the
        // whole journal only when there is none yet.
        if (!journal.empty()) {
            std::lock_guard<std::mutex> file(journal_lock);
            if (!append_journal(journal, entry, lift)) rewrite();
        }
        wake();
    }
    void expired() override {
        {
            std::lock_guard<std::mutex> guard(state_lock);
            expire_due = true;
        }
        wake();
    }

    bool count_failure(const std::string& entry, bool& counted) override {
        counted = false;
        const std::int64_t until = real_ms() + count_ms;  // for the whole call
        std::unique_lock<std::timed_mutex> slot_lock;
        counter_slot* slot = take_slot(slot_lock);
        if (slot == nullptr) return false;
        const no_sigpipe quiet;
        const std::vector<std::string> args{"EVALSHA",
                                            slot->sha,
                                            "1",
                                            settings.name + ":fail:" + entry,
                                            std::to_string(settings.fail_window),
                                            std::to_string(settings.fail_threshold)};
        append(slot->c, args);
        reply r = next_reply(slot->c, until);
        if (r && r->type == REDIS_REPLY_ERROR && text_of(r.get()).rfind("NOSCRIPT", 0) == 0) {
            // A server restarted since: the script is sent whole, and cached again.
            auto again = args;
            again[0] = "EVAL";
            again[1] = count_script;
            append(slot->c, again);
            r = next_reply(slot->c, until);
        }
        if (!r || (r->type == REDIS_REPLY_ERROR && text_of(r.get()).rfind("READONLY", 0) == 0)) {
            slot->c.reset();  // timed out, broken or a replica: the fleet's thread makes a new one
            return false;
        }
        if (r->type != REDIS_REPLY_INTEGER) return false;
        counted = true;
        return r->integer >= settings.fail_threshold;
    }

    bool forget_failures(const std::string& entry, bool& asked) override {
        asked = false;
        std::unique_lock<std::timed_mutex> slot_lock;
        counter_slot* slot = take_slot(slot_lock);
        if (slot == nullptr) return false;
        const no_sigpipe quiet;
        reply r = call(slot->c, {"DEL", settings.name + ":fail:" + entry}, count_ms);
        if (!r) {
            slot->c.reset();
            return false;
        }
        asked = r->type == REDIS_REPLY_INTEGER;
        return asked && r->integer > 0;
    }

private:
    // One of the callers' connections, each for one call at a time.
    struct counter_slot {
        std::timed_mutex lock;  // c, sha
        connection c;
        std::string sha;
    };

    // A free connection, else the next one in turn once it is free, waiting
    // at most the callers' bound; null (count locally) when none can be had.
    counter_slot* take_slot(std::unique_lock<std::timed_mutex>& held) {
        if (!up) return nullptr;
        for (auto& s : slots) {
            std::unique_lock<std::timed_mutex> attempt(s.lock, std::try_to_lock);
            if (attempt.owns_lock() && s.c) {
                held = std::move(attempt);
                return &s;
            }
        }
        auto& s = slots[next_slot++ % slots.size()];
        std::unique_lock<std::timed_mutex> attempt(s.lock, std::chrono::milliseconds(count_ms));
        if (!attempt.owns_lock() || !s.c) return nullptr;
        held = std::move(attempt);
        return &s;
    }

    // An operation of this host's, to send: after the last one it knows on
    // the entry, whatever the clocks say, since it was made knowing it.
    // Under state_lock.
    void made(const std::string& entry, fleet_op op) {
        op.ms = order_ms();
        op.host = id;
        const auto it = known.find(entry);
        if (it != known.end() && !newer(op, it->second.op)) op.ms = it->second.op.ms + 1;
        known[entry] = fleet_record{op, true};
        outbox.insert(entry);
        dirty = true;
        if (known.size() > record_limit) prune(server_now());
    }

    // Forgets what no longer matters: bans past their end, lifts older than
    // the longest ban (`t`: now on the server's clock); then, past the limit,
    // the oldest, down to a tenth below it so that a flood of new entries
    // does not pay for this at each one. Under state_lock.
    void prune(std::int64_t t) {
        for (auto it = known.begin(); it != known.end();) {
            const fleet_op& op = it->second.op;
            const bool stale =
                op.what == fleet_op::kind::ban ? op.end < t : op.ms / 1000 < t - settings.retention;
            if (stale) outbox.erase(it->first);
            it = stale ? known.erase(it) : std::next(it);
        }
        if (known.size() <= record_limit) return;
        const std::size_t keep = record_limit - record_limit / 10;
        std::vector<std::int64_t> times;
        times.reserve(known.size());
        for (const auto& k : known) times.push_back(k.second.op.ms);
        auto cut = times.begin() + static_cast<std::ptrdiff_t>(known.size() - keep);
        std::nth_element(times.begin(), cut, times.end());
        for (auto it = known.begin(); it != known.end() && known.size() > keep;) {
            if (it->second.op.ms >= *cut) {
                ++it;
                continue;
            }
            outbox.erase(it->first);
            it = known.erase(it);
        }
    }

    // Writes the journal; false when it could not be. Never under state_lock.
    bool save() {
        if (journal.empty()) return true;
        std::lock_guard<std::mutex> file(journal_lock);
        return rewrite();
    }

    // The same, under journal_lock.
    bool rewrite() {
        fleet_journal j;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            prune(server_now());
            j.records = known;
            dirty = false;
        }
        j.id = id;
        const std::int64_t start = real_ms();
        const bool ok = save_journal(journal, j);
        const std::int64_t end = real_ms();
        next_save = end + std::max<std::int64_t>(save_ms, 10 * (end - start));
        return ok;
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }

    // Waits on the raw clock (a sped-up test clock would shorten it) until
    // `ms` have passed, the thread is woken or `fd` is readable.
    bool wait(int fd, std::int64_t ms) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
        const long ready = ::syscall(SYS_ppoll, fds, fd < 0 ? 1 : 2, &ts, nullptr, 0);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
        }
        return ready > 0 && fd >= 0 && fds[1].revents != 0;
    }

    static void say(const std::string& line) { std::fprintf(stderr, "sentrel: fleet: %s\n", line.c_str()); }

    void run() {
        // This thread's writes to a server that has gone are failed calls.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        bool said_down = false;
        // Doubled at each attempt that the server answered with an error, up
        // to its ceiling: a server that turns every connection away (too
        // many clients) is not hammered. One that cannot be reached at all
        // is tried every half second, so that it is back in use at once.
        std::int64_t pause = retry_ms;
        while (!stopping) {
            std::string why;
            said_no = false;
            try {
                if (!connect_all(why) || !reconcile()) {
                    if (why.empty()) why = "the connection broke";
                    drop();
                    if (!said_down) {
                        say("cannot reach " + settings.server + " (" + why +
                            "): working alone until it answers");
                    }
                    said_down = true;
                    if (dirty) save();
                    wait(-1, pause);
                    pause = said_no ? std::min(pause * 2, retry_max_ms) : retry_ms;
                    continue;
                }
                if (said_down) say(settings.server + " answers again: bans reconciled");
                said_down = false;
                pause = retry_ms;
                up = true;
                listen();
            } catch (const refusal& r) {
                up = false;
                drop();
                say(r.why + ": not sharing bans, working alone");
                return;
            } catch (...) {
                // Out of memory, or a firewall command that could not start
                // (whatever it throws): tried again later with a new connection.
                up = false;
                drop();
                wait(-1, retry_ms);
                continue;
            }
            up = false;
            drop();
        }
    }

    // A new connection, set up (connected, authenticated, its user checked)
    // within `ms`; null, with `why`, when it could not be.
    connection connect_to(std::size_t cap, int ms, std::string& why) {
        return connect_to(server, cap, ms, why);
    }

    // The same to `to`, which may be a sentinel: one is authenticated only
    // when it asks for it (see ask_sentinel).
    connection connect_to(const server_address& to, std::size_t cap, int ms, std::string& why) {
        const bool to_sentinel = &to != &server;
        const std::int64_t until = real_ms() + ms;
        connection c;
        c.cap = cap;
        c.c = context(to.local ? redisConnectUnixNonBlock(to.where.c_str())
                               : redisConnectNonBlock(to.where.c_str(), to.port),
                      free_context{});
        if (!c || c->err != 0) {
            why = c ? c->errstr : "out of memory";
            return connection{};
        }
        // hiredis opens its sockets without SOCK_CLOEXEC: a program the
        // application starts must not inherit a connection to the fleet.
        ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
        // Known from now on, so that stop() can shut it down.
        redisContext* raw = c.c.release();
        if (!sockets.add(raw->fd)) {
            redisFree(raw);
            why = "stopping";
            return connection{};
        }
        c.c = context(raw, free_context{&sockets});
        static std::once_flag once;
        std::call_once(once, [&] {
            default_functions = raw->reader->fn;
            capped_functions = *default_functions;
            capped_functions.createArray = capped_array;
        });
        raw->reader->fn = &capped_functions;
        raw->reader->privdata = cap == state_cap ? &state_allowance : &small_allowance;
        if (!connected(raw->fd, std::min(until, real_ms() + connect_ms), why)) return connection{};
        if (!to.local) redisEnableKeepAlive(raw);
        if (!to_sentinel && !authenticate(c, until, why)) return connection{};
        return c;
    }

    // Waits until a connection in progress is made, or `until`.
    static bool connected(int fd, std::int64_t until, std::string& why) {
        for (;;) {
            const std::int64_t left = until - real_ms();
            if (left <= 0) {
                why = "no connection within " + std::to_string(connect_ms) + " ms";
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                why = std::strerror(errno);
                return false;
            }
            if (ready == 0) continue;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error != 0) {
                why = std::strerror(error);
                return false;
            }
            return true;
        }
    }

    std::string password() const {
        // Never through a link: one of another user's would hand us a file
        // only we may read, to be sent to a server of their choosing.
        const int fd =
            ::open(settings.password_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0)
            throw refusal{"cannot read the password file " + settings.password_file + ": " +
                          (errno == ELOOP ? std::string("it is a symlink") : std::strerror(errno))};
        struct stat st {};
        std::string text;
        const char* wrong = nullptr;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            wrong = " is no regular file";
        } else if (!trusted_owner(st.st_uid)) {
            wrong = " is owned by neither root nor this user";
        } else if ((st.st_mode & 077) != 0) {
            wrong = " has permission bits for group or others (chmod go=)";
        }
        if (wrong != nullptr) {
            ::close(fd);
            throw refusal{"the password file " + settings.password_file + wrong};
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) throw refusal{"the password file " + settings.password_file + " is empty"};
        return text;
    }

    // Who we are to the server: checked on every connection, never logged.
    // Throws a refusal for what no retry mends (a refused password, a
    // missing permission, another user); false, with `why`, for the rest.
    bool authenticate(connection& c, std::int64_t until, std::string& why) {
        if (settings.password_file.empty() && settings.user.empty()) return true;
        const std::string user = settings.user.empty() ? "default" : settings.user;
        if (!settings.password_file.empty()) {
            std::vector<std::string> args{"AUTH"};
            if (!settings.user.empty()) args.push_back(settings.user);
            args.push_back(password());
            append(c, args);
            const reply r = next_reply(c, until);
            if (!r) return broken(c, why);
            if (r->type == REDIS_REPLY_ERROR) {
                if (is_final(text_of(r.get()))) throw refusal{settings.server + " refused the user " + user};
                why = text_of(r.get());
                said_no = true;
                return false;
            }
        }
        append(c, {"ACL", "WHOAMI"});
        const reply r = next_reply(c, until);
        if (!r) return broken(c, why);
        if (r->type == REDIS_REPLY_ERROR && !is_final(text_of(r.get()))) {
            why = text_of(r.get());
            said_no = true;
            return false;
        }
        if (r->type == REDIS_REPLY_ERROR || text_of(r.get()) != user) {
            throw refusal{settings.server + " does not answer as the user " + user};
        }
        return true;
    }

    static bool broken(const connection& c, std::string& why) {
        why = c->err != 0 ? std::string(c->errstr) : "no whole reply in time";
        return false;
    }

    static std::string text_of_address(const server_address& a) {
        return a.where.find(':') != std::string::npos ? "[" + a.where + "]:" + std::to_string(a.port)
                                                      : a.where + ":" + std::to_string(a.port);
    }

    static bool is_master(const reply& r) {
        return r && r->type == REDIS_REPLY_ARRAY && r->elements > 0 && text_of(r->element[0]) == "master";
    }

    // The master's address as sentinel `s` names it; false, with `why`, when
    // it is down, does not know the master or refuses us.
    bool ask_sentinel(const server_address& s, server_address& found, std::string& why) {
        const std::int64_t until = real_ms() + command_ms;
        connection c = connect_to(s, small_cap, command_ms, why);
        if (!c) return false;
        const std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", master_name};
        append(c, ask);
        reply r = next_reply(c, until);
        if (r && r->type == REDIS_REPLY_ERROR && text_of(r.get()).rfind("NOAUTH", 0) == 0 &&
            !settings.password_file.empty()) {
            // A sentinel with a password gets the master's.
            std::vector<std::string> args{"AUTH"};
            if (!settings.user.empty()) args.push_back(settings.user);
            args.push_back(password());
            append(c, args);
            append(c, ask);
            const reply auth = next_reply(c, until);
            r = auth ? next_reply(c, until) : nullptr;
        }
        if (!r) return broken(c, why);
        std::int64_t port = 0;
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !parse_int(text_of(r->element[1]), port) ||
            port < 1 || port > 65535) {
            why = "sentinel " + text_of_address(s) + " does not name the master " + master_name +
                  (r->type == REDIS_REPLY_ERROR ? " (" + text_of(r.get()) + ")" : "");
            said_no = r->type == REDIS_REPLY_ERROR;
            return false;
        }
        found = server_address{};
        found.where = text_of(r->element[0]);
        found.port = static_cast<int>(port);
        if (found.where.empty() || found.where.find_first_of(std::string("[]\0 /", 5)) != std::string::npos) {
            why = "sentinel " + text_of_address(s) + " names no usable address";
            return false;
        }
        return true;
    }

    // Asks the sentinels in turn, and connects `cmd` to the first address
    // named that says it is the master.
    bool find_master(std::string& why) {
        for (const auto& s : sentinels) {
            server_address found;
            if (stopping || !ask_sentinel(s, found, why)) continue;
            server = found;
            cmd = connect_to(state_cap, command_ms, why);
            if (!cmd) continue;
            if (!is_master(call(cmd, {"ROLE"}, command_ms))) {
                why = "sentinel " + text_of_address(s) + " names " + text_of_address(found) +
                      ", which is not the master";
                cmd.reset();
                continue;
            }
            if (text_of_address(found) != last_master) {
                last_master = text_of_address(found);
                say("the master " + master_name + " is " + last_master);
            }
            return true;
        }
        return false;
    }

    bool connect_all(std::string& why) {
        if (sentinels.empty()) {
            cmd = connect_to(state_cap, command_ms, why);
        } else if (!find_master(why)) {
            return false;
        }
        if (!cmd) return false;
        // Measured twice, the other connections made in between: an offset is
        // in use once two agree, before the state is read.
        if (!measure_clock(why)) return false;
        sub = connect_to(small_cap, command_ms, why);
        if (!sub) return false;
        // Listening before the state is read: nothing said meanwhile is missed.
        const reply r = call(sub, {"SUBSCRIBE", channel}, command_ms);
        if (!r) return broken(sub, why);
        if (r->type == REDIS_REPLY_ERROR) {
            if (is_final(text_of(r.get()))) {
                throw refusal{settings.server + " refused to subscribe to " + channel + ": " +
                              text_of(r.get())};
            }
            why = text_of(r.get());
            said_no = true;
            return false;
        }
        return load_script(cmd, op_script, "the operations' script", op_sha, why) && renew_counters(why) &&
               measure_clock(why);
    }

    // Loads `script` on `c` and keeps its digest in `sha`. False when the
    // connection failed or the server said no for now; a final refusal throws.
    bool load_script(connection& c, const char* script, const char* what, std::string& sha,
                     std::string& why) {
        const reply r = call(c, {"SCRIPT", "LOAD", script}, command_ms);
        if (!r) return broken(c, why);
        if (r->type != REDIS_REPLY_STRING) {
            if (r->type == REDIS_REPLY_ERROR && is_final(text_of(r.get())))
                throw refusal{settings.server + " refused to load " + what + ": " + text_of(r.get())};
            why = text_of(r.get());
            said_no = true;
            return false;
        }
        sha = text_of(r.get());
        return true;
    }

    // Reads the server's clock (TIME) for the offset from this host's; says
    // an offset that is large, or moved much. False when the connection failed.
    bool measure_clock(std::string& why) {
        const std::int64_t sent = fleet_clock::host_us();
        const reply r = call(cmd, {"TIME"}, command_ms);
        const std::int64_t received = fleet_clock::host_us();
        if (!r) return broken(cmd, why);
        std::int64_t seconds = 0;
        std::int64_t micros = 0;
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !parse_int(text_of(r->element[0]), seconds) ||
            !parse_int(text_of(r->element[1]), micros) || seconds >= INT64_MAX / 1000000 ||
            micros >= 1000000) {
            // No clock to read (a user without +time): instants as they are.
            if (!said_no_time && r->type == REDIS_REPLY_ERROR) {
                say(settings.server + " does not tell its time (" + text_of(r.get()) +
                    "): shared instants are read on this host's clock");
            }
            said_no_time = r->type == REDIS_REPLY_ERROR;
            return true;
        }
        if (clock.measured(seconds * 1000000 + micros, sent, received)) {
            const std::int64_t off = clock.offset_ms();
            if (std::llabs(off) > fleet_clock::notable_ms) {
                // To the nearest second: half a round trip of error must not
                // turn 300 s into 299.
                say("the clock here is " + std::to_string((std::llabs(off) + 500) / 1000) + " s " +
                    (off < 0 ? "ahead of" : "behind") + " the server's (" + settings.server +
                    "): shared instants are converted");
            } else {
                say("the clock here is now within " + std::to_string(fleet_clock::notable_ms / 1000) +
                    " s of the server's (" + settings.server + ")");
            }
        }
        return true;
    }

    // Makes the callers' connections that are missing (all, after a new
    // connection; the broken ones, later).
    bool renew_counters(std::string& why) {
        for (auto& s : slots) {
            {
                std::lock_guard<std::timed_mutex> guard(s.lock);
                if (s.c) continue;
            }
            connection c = connect_to(small_cap, command_ms, why);
            if (!c) return false;
            std::string sha;
            if (!load_script(c, count_script, "the counting script", sha, why)) return false;
            std::lock_guard<std::timed_mutex> guard(s.lock);
            s.sha = std::move(sha);
            s.c = std::move(c);
        }
        return true;
    }

    void drop() {
        cmd.reset();
        sub.reset();
        for (auto& s : slots) {
            std::lock_guard<std::timed_mutex> guard(s.lock);
            s.c.reset();
        }
    }

    // Reads every reply of `count` appended commands; false when the
    // connection failed (errors of single commands are the server's answer).
    bool replies(std::size_t count, std::vector<reply>* out = nullptr, int ms = command_ms) {
        const std::int64_t until = real_ms() + ms;
        for (std::size_t i = 0; i < count; ++i) {
            reply r = next_reply(cmd, until);
            if (!r) return false;
            // A master turned replica (a failover): find the new one.
            if (r->type == REDIS_REPLY_ERROR && text_of(r.get()).rfind("READONLY", 0) == 0) return false;
            if (out != nullptr) out->push_back(std::move(r));
        }
        return true;
    }

    void append_op(const std::string& entry, const fleet_op& op, bool whole) {
        append(cmd, {whole ? "EVAL" : "EVALSHA", whole ? std::string(op_script) : op_sha, "4", bans_key,
                     lifted_key, ops_key, settings.name + ":fail:" + entry,
                     op.what == fleet_op::kind::ban ? "ban" : "lift", std::to_string(op.ms), op.host,
                     std::to_string(op.end), entry, channel});
    }

    // Sends every operation of this host's that the server has not answered
    // yet, in one round trip, and takes each answer as the truth: the server
    // holds a newer operation on the entry, or now this one. Kept for the
    // next connection when it cannot be sent.
    bool deliver() {
        for (;;) {
            bool more = false;
            if (!deliver_some(more)) return false;
            if (!more) return true;
        }
    }

    // One round trip of it, a bounded part: true in `more` when some is left.
    bool deliver_some(bool& more) {
        constexpr std::size_t per_trip = 5000;
        std::vector<std::pair<std::string, fleet_op>> sending;
        bool expire = false;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            for (const auto& e : outbox) {
                if (sending.size() == per_trip) {
                    more = true;
                    break;
                }
                sending.emplace_back(e, known.at(e).op);
            }
            std::swap(expire, expire_due);
        }
        if (sending.empty() && !expire) return true;
        for (const auto& op : sending) append_op(op.first, op.second, false);
        if (expire) {
            append(cmd, {"EVAL", expire_script, "2", bans_key, ops_key, std::to_string(server_now())});
            append(cmd, {"PUBLISH", channel, "expire " + id});
        }
        std::vector<reply> got;
        bool ok = replies(sending.size() + (expire ? 2 : 0), &got);
        if (ok) {
            // A server restarted since the script was loaded: sent again whole.
            std::vector<std::size_t> again;
            for (std::size_t i = 0; i < sending.size(); ++i) {
                if (got[i]->type == REDIS_REPLY_ERROR && text_of(got[i].get()).rfind("NOSCRIPT", 0) == 0) {
                    again.push_back(i);
                    append_op(sending[i].first, sending[i].second, true);
                }
            }
            std::vector<reply> more;
            ok = again.empty() || replies(again.size(), &more);
            for (std::size_t k = 0; ok && k < again.size(); ++k) got[again[k]] = std::move(more[k]);
        }
        if (!ok) {
            std::lock_guard<std::mutex> guard(state_lock);
            expire_due = expire_due || expire;
            return false;
        }
        std::vector<std::pair<std::string, fleet_op>> truth;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            for (std::size_t i = 0; i < sending.size(); ++i) {
                const auto it = known.find(sending[i].first);
                const bool unchanged = it != known.end() && same_op(it->second.op, sending[i].second);
                // Answered, or refused for good (an error is not retried).
                if (unchanged) {
                    it->second.pending = false;
                    outbox.erase(sending[i].first);
                }
                fleet_op holds;
                if (got[i]->type == REDIS_REPLY_STRING && parse_op(text_of(got[i].get()), holds) &&
                    !same_op(holds, sending[i].second) && holds.ms <= order_ms() + ahead_ms) {
                    truth.emplace_back(sending[i].first, holds);
                }
            }
            dirty = true;
        }
        adopt(truth);
        return true;
    }

    // A shared expiry (on the server's clock) as this host may keep it: no
    // later than the longest ban its own settings make, whatever a writer of
    // the keys put there.
    std::int64_t capped(std::int64_t expiry) const {
        return std::min(expiry, clock.to_server_s(now() + settings.retention));
    }

    // Now, on the server's clock: every instant of the keys, records and
    // messages is on it; the member's are on this host's.
    std::int64_t server_now() const { return clock.to_server_s(now()); }
    // The order of an operation made now.
    std::int64_t order_ms() const { return clock.to_server_ms(order_now_ms()); }

    std::unordered_map<std::string, std::int64_t> scores(const redisReply* r, bool expiries) const {
        std::unordered_map<std::string, std::int64_t> out;
        if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
        for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
            const std::string entry = text_of(r->element[i]);
            std::int64_t score = 0;
            if (member.accepts(entry) && parse_score(text_of(r->element[i + 1]), score)) {
                out[entry] = expiries ? capped(score) : score;
            }
        }
        return out;
    }

    // A record of F:ops as this host may use it: well formed, not far ahead.
    bool usable(const std::string& text, fleet_op& op) {
        return parse_op(text, op) && op.ms <= order_ms() + ahead_ms;
    }

    // The operation that holds on the server for one entry, from its two
    // sets and its record: a ban in force (its end from the set, capped), or
    // a lift; what a writer without records put there is the oldest of
    // operations. False when the server holds nothing on it.
    bool server_op(bool banned, std::int64_t expiry, bool lifted, std::int64_t lifted_at, bool recorded,
                   const fleet_op& record, fleet_op& out) const {
        if (banned) {
            out = recorded && record.what == fleet_op::kind::ban ? record
                                                                 : fleet_op{fleet_op::kind::ban, 0, "0", 0};
            out.end = capped(expiry);
            return true;
        }
        if (recorded && record.what == fleet_op::kind::lift) {
            out = record;
            return true;
        }
        if (!lifted || lifted_at > INT64_MAX / 1000) return false;
        out = fleet_op{fleet_op::kind::lift, lifted_at * 1000, "0", 0};
        return true;
    }

    // Does what the server's operations say, where each is newer than what
    // this host holds on the entry (a ban past its end is held no more).
    void adopt(const std::vector<std::pair<std::string, fleet_op>>& ops) {
        if (ops.empty()) return;
        std::vector<fleet_member::shared_ban> bans;
        std::vector<std::string> lifts;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            const std::int64_t t = server_now();
            for (const auto& [entry, op] : ops) {
                const auto it = known.find(entry);
                const bool held = it != known.end() &&
                                  (it->second.op.what == fleet_op::kind::lift || it->second.op.end > t);
                const fleet_step step = step_for(held ? &it->second.op : nullptr, op);
                if (step == fleet_step::keep) continue;
                if ((step == fleet_step::ban || step == fleet_step::set_end) && op.end > t) {
                    bans.push_back(fleet_member::shared_ban{entry, clock.to_host_s(capped(op.end))});
                } else if (step == fleet_step::lift) {
                    lifts.push_back(entry);
                }
                known[entry] = fleet_record{op, false};
                outbox.erase(entry);
                dirty = true;
            }
        }
        if (!bans.empty()) member.apply(bans);
        if (!lifts.empty()) member.withdraw(lifts, INT64_MAX);
    }

    // The shared state against this host's: for every entry the newer
    // operation wins, here or there, and what the server lost is sent again.
    bool reconcile() {
        if (!deliver()) return false;
        const std::int64_t t = server_now();
        append(cmd, {"ZRANGEBYSCORE", bans_key, "(" + std::to_string(t), "+inf", "WITHSCORES"});
        append(cmd, {"ZRANGE", lifted_key, "0", "-1", "WITHSCORES"});
        append(cmd, {"HGETALL", ops_key});
        std::vector<reply> got;
        if (!replies(3, &got, state_ms)) return false;
        const auto shared = scores(got[0].get(), true);
        const auto lifted = scores(got[1].get(), false);
        std::unordered_map<std::string, std::pair<fleet_op, std::string>> records;  // and its text
        std::vector<std::string> stale;                                             // entry, record: to drop
        if (got[2]->type == REDIS_REPLY_ARRAY) {
            for (std::size_t i = 0; i + 1 < got[2]->elements; i += 2) {
                const std::string entry = text_of(got[2]->element[i]);
                const std::string text = text_of(got[2]->element[i + 1]);
                fleet_op op;
                if (!member.accepts(entry) || !usable(text, op)) continue;
                const bool old = op.what == fleet_op::kind::ban ? shared.count(entry) == 0
                                                                : op.ms / 1000 < t - settings.retention;
                if (old) {
                    stale.push_back(entry);
                    stale.push_back(text);
                } else {
                    records.emplace(entry, std::make_pair(op, text));
                }
            }
        }
        std::unordered_map<std::string, fleet_op> there;
        const auto add = [&](const std::string& entry) {
            const auto b = shared.find(entry);
            const auto l = lifted.find(entry);
            const auto r = records.find(entry);
            fleet_op op;
            if (server_op(b != shared.end(), b == shared.end() ? 0 : b->second, l != lifted.end(),
                          l == lifted.end() ? 0 : l->second, r != records.end(),
                          r == records.end() ? fleet_op{} : r->second.first, op)) {
                there.emplace(entry, op);
            }
        };
        for (const auto& b : shared) add(b.first);
        for (const auto& l : lifted) add(l.first);
        for (const auto& r : records) add(r.first);

        const auto mine = member.local_bans();
        std::vector<std::pair<std::string, fleet_op>> truth;
        {
            std::lock_guard<std::mutex> guard(state_lock);
            std::unordered_set<std::string> listed;
            for (const auto& b : mine) {
                listed.insert(b.entry);
                // A ban of an older store, or one whose order was lost: ordered at its time.
                const auto it = known.find(b.entry);
                if (it != known.end() && it->second.op.what == fleet_op::kind::ban) continue;
                const std::int64_t at_ms =
                    std::min<std::int64_t>(std::max<std::int64_t>(b.banned_at, 0), INT64_MAX / 1000) * 1000;
                const fleet_op guess{fleet_op::kind::ban, clock.to_server_ms(at_ms), id,
                                     clock.to_server_s(b.expiry)};
                if (it == known.end() || newer(guess, it->second.op)) {
                    known[b.entry] = fleet_record{guess, false};
                    outbox.erase(b.entry);
                }
            }
            for (auto& [entry, r] : known) {
                // What this host holds: a lift it remembers, or a ban in force here.
                const bool held = r.op.what == fleet_op::kind::lift
                                      ? r.op.ms / 1000 >= t - settings.retention
                                      : listed.count(entry) != 0 && r.op.end > t && !is_special(entry);
                const auto s = there.find(entry);
                // (A loopback ban of an older store is no one else's business.)
                if (held && (s == there.end() || newer(r.op, s->second)) && !r.pending) {
                    r.pending = true;
                    outbox.insert(entry);
                    dirty = true;
                }
            }
            for (const auto& s : there) truth.emplace_back(s.first, s.second);
        }
        adopt(truth);
        if (!deliver()) return false;
        std::size_t count = 2;
        append(cmd, {"ZREMRANGEBYSCORE", bans_key, "-inf", std::to_string(t)});
        append(cmd, {"ZREMRANGEBYSCORE", lifted_key, "-inf", std::to_string(t - settings.retention)});
        constexpr std::size_t per_call = 2000;
        for (std::size_t from = 0; from < stale.size(); from += per_call) {
            std::vector<std::string> args{"EVAL", clean_script, "1", ops_key};
            args.insert(args.end(), stale.begin() + static_cast<std::ptrdiff_t>(from),
                        stale.begin() + static_cast<std::ptrdiff_t>(std::min(stale.size(), from + per_call)));
            append(cmd, args);
            ++count;
        }
        return replies(count);
    }

    // One message of the channel. It only says where to look: anyone who
    // may publish can send one, so the entry it names is added to `woken`,
    // and what is done follows the keys, which only their writers change.
    // One that carries its order and is not newer than what this host holds
    // is not looked up.
    void heard(const std::string& message, std::vector<std::string>& woken,
               std::unordered_set<std::string>& seen) {
        const auto a = message.find(' ');
        const auto b = a == std::string::npos ? a : message.find(' ', a + 1);
        const std::string kind = message.substr(0, a);
        const std::string sender = a == std::string::npos ? "" : message.substr(a + 1, b - a - 1);
        if (sender.empty() || sender == id) return;
        if (kind == "expire") {
            member.expire_soon();
            // And again a little later: an expiry converted from the server's
            // clock, in whole seconds, may end a second after the sender's.
            expire_again = real_ms() + expire_again_ms;
            return;
        }
        const auto c = b == std::string::npos ? b : message.find(' ', b + 1);
        if (c == std::string::npos || (kind != "ban" && kind != "lift")) return;
        std::int64_t time = 0;
        const std::string rest = message.substr(c + 1);
        const auto space = rest.find(' ');
        const std::string entry = rest.substr(0, space);
        std::int64_t ms = -1;
        if (space != std::string::npos && !parse_int(rest.substr(space + 1), ms)) return;
        if (!parse_int(message.substr(b + 1, c - b - 1), time) || !member.accepts(entry)) return;
        if (ms >= 0) {
            const fleet_op said{kind == "ban" ? fleet_op::kind::ban : fleet_op::kind::lift, ms, sender, 0};
            std::lock_guard<std::mutex> guard(state_lock);
            const auto it = known.find(entry);
            if (it != known.end() && !newer(said, it->second.op)) return;
        }
        if (seen.insert(entry).second) woken.push_back(entry);
    }

    // Reads the state of each entry a message named, in one round trip, and
    // adopts it where it is newer than what this host holds. False when the
    // connection failed.
    bool look_up(const std::vector<std::string>& entries) {
        if (entries.empty()) return true;
        for (const auto& e : entries) {
            append(cmd, {"ZSCORE", bans_key, e});
            append(cmd, {"ZSCORE", lifted_key, e});
            append(cmd, {"HGET", ops_key, e});
        }
        std::vector<reply> got;
        if (!replies(3 * entries.size(), &got)) return false;
        const std::int64_t t = server_now();
        std::vector<std::pair<std::string, fleet_op>> truth;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::int64_t expiry = 0;
            std::int64_t lifted_at = 0;
            fleet_op record;
            const bool banned = parse_score(text_of(got[3 * i].get()), expiry) && expiry > t;
            const bool lifted = parse_score(text_of(got[3 * i + 1].get()), lifted_at);
            const bool recorded = usable(text_of(got[3 * i + 2].get()), record);
            fleet_op op;
            if (server_op(banned, expiry, lifted, lifted_at, recorded, record, op)) {
                truth.emplace_back(entries[i], op);
            }
        }
        adopt(truth);
        return true;
    }

    // Reads what has arrived on the channel's connection, without waiting.
    bool read_channel() {
        char buffer[16384];
        const ssize_t n = ::read(sub->fd, buffer, sizeof buffer);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        sub.fed += static_cast<std::size_t>(n);
        return sub.fed <= sub.cap &&
               redisReaderFeed(sub->reader, buffer, static_cast<std::size_t>(n)) == REDIS_OK;
    }

    // Reads what the channel says until the connection fails or the fleet
    // stops; sends this host's news as it comes, and checks the server now
    // and then.
    void listen() {
        std::int64_t next_ping = real_ms() + ping_ms;
        // The subscription is pinged too: one that went silent (a network
        // that drops its packets, a connection forgotten by a firewall on the
        // way) would otherwise miss every message until the next reconciliation.
        std::int64_t pong_due = 0;  // when the subscription's pong is late; 0: none awaited
        std::int64_t next_reconcile = real_ms() + reconcile_ms;
        while (!stopping) {
            std::vector<std::string> woken;
            std::unordered_set<std::string> seen;
            bool heard_any = false;
            for (;;) {
                reply owned;
                if (!take(sub, owned)) return;
                if (!owned) break;
                heard_any = true;
                if (owned->type == REDIS_REPLY_ARRAY && owned->elements > 0 &&
                    text_of(owned->element[0]) == "pong") {
                    pong_due = 0;
                } else if (owned->type == REDIS_REPLY_ARRAY && owned->elements == 3 &&
                           text_of(owned->element[0]) == "message") {
                    heard(text_of(owned->element[2]), woken, seen);
                }
            }
            // A subscription that keeps talking is not silent: its pong may
            // wait behind a flood of messages.
            if (heard_any && pong_due != 0) pong_due = real_ms() + command_ms;
            if (!look_up(woken)) return;
            if (!deliver()) return;
            const std::int64_t t = real_ms();
            // A ban's order reaches the disk within moments; a lift's did before its call answered.
            if (dirty && t >= next_save) save();
            if (t >= next_ping) {
                next_ping = t + ping_ms;
                std::string why;
                // Over Sentinel, the master may have been made a replica.
                const reply r = call(cmd, {sentinels.empty() ? "PING" : "ROLE"}, command_ms);
                if (is_error(r) || (!sentinels.empty() && !is_master(r)) || !renew_counters(why) ||
                    !measure_clock(why)) {
                    return;
                }
                if (pong_due != 0 && t >= pong_due) return;
                if (pong_due == 0) {
                    append(sub, {"PING"});
                    int done = 0;
                    if (redisBufferWrite(sub.c.get(), &done) != REDIS_OK) return;
                    pong_due = t + command_ms;
                }
            }
            if (t >= next_reconcile) {
                next_reconcile = t + reconcile_ms;
                if (!reconcile()) return;
            }
            if (expire_again != 0 && t >= expire_again) {
                expire_again = 0;
                member.expire_soon();
            }
            const std::int64_t next =
                std::min({next_ping, next_reconcile, expire_again != 0 ? expire_again : INT64_MAX});
            if (wait(sub->fd, std::max<std::int64_t>(1, next - real_ms())) && !read_channel()) {
                return;
            }
        }
    }

    const fleet_settings settings;
    fleet_member& member;
    // Over Sentinel: the sentinels, asked in turn for the address of the
    // master `master_name`; `server` is then the master last found.
    std::vector<server_address> sentinels;
    std::string master_name;
    server_address server;
    std::string last_master;  // as said on standard error
    const std::string bans_key;
    const std::string lifted_key;
    const std::string ops_key;
    const std::string channel;
    std::string id;       // this host's, kept in its journal: orders ties, and tells its own messages
    std::string journal;  // the journal's file, its links resolved; empty: none
    // The server's clock against this host's: measured by the fleet's
    // thread, read by it (and by any thread) to convert instants.
    fleet_clock clock;

    // Lock order: journal_lock, then state_lock; each slot's lock and
    // state_lock: one at a time; none while calling the member; the socket
    // list's lock is a leaf, taken under a slot's lock when its connection
    // goes.
    socket_list sockets;                // before every connection: it outlives them
    std::array<counter_slot, 8> slots;  // for callers' `fail`: short bounds
    std::atomic<std::size_t> next_slot{0};
    std::mutex journal_lock;  // the journal's file: one writer at a time
    std::mutex state_lock;    // known, outbox, expire_due
    // Per entry, the last operation this host knows, and whether it is still
    // to be sent (the outbox).
    std::unordered_map<std::string, fleet_record> known;
    std::unordered_set<std::string> outbox;  // the entries of `known` still to be sent
    bool expire_due = false;
    std::atomic<bool> dirty{false};          // known changed since the journal was written
    std::atomic<std::int64_t> next_save{0};  // real ms: no rewrite for bans before
    std::string op_sha;                      // the fleet's thread's

    // The fleet's thread alone uses these.
    connection cmd;
    connection sub;

    bool said_no = false;  // this attempt met an error reply (retried)

    bool said_no_time = false;      // the server refused TIME, and that was said
    std::int64_t expire_again = 0;  // real ms of the second look after an "expire"; 0: none

    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};
    std::thread thread;
};

}  // namespace

std::unique_ptr<fleet> make_fleet(const fleet_settings& settings, fleet_member& member) {
    return std::make_unique<redis_fleet>(settings, member);
}

}  // namespace orvane::detail

#else

namespace orvane::detail {

std::unique_ptr<fleet> make_fleet(const fleet_settings&, fleet_member&) {
    throw std::invalid_argument("sentrel: this build has no Redis support (hiredis)");
}

}  // namespace orvane::detail

#endif
