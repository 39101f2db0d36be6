#include "fleet.h"

#include <stdexcept>

#ifdef SENTREL_HAVE_HIREDIS

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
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

#include "path_check.h"
#include "run.h"

namespace orvane::detail {

namespace {

// Bounds, in real milliseconds. A caller's `fail` waits at most `count_ms`
// for the server; the fleet's own thread, which nobody waits for, longer.
constexpr int connect_ms = 500;
constexpr int command_ms = 2000;
constexpr int count_ms = 200;
constexpr std::int64_t retry_ms = 500;
constexpr std::int64_t ping_ms = 1000;
// A safety net only (every connection reconciles): a server emptied without
// a restart. Costs a read of every shared ban.
constexpr std::int64_t reconcile_ms = 300000;
// What is kept to send while the server is away; past it the oldest goes
// (a ban lost from it is published again by the next reconciliation).
constexpr std::size_t outbox_limit = 100000;

// INCR with the window set by the record's first failure, and the record
// dropped by the failure that reaches the threshold: exactly one caller in
// the fleet sees the count reach it.
constexpr const char* count_script =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "if n >= tonumber(ARGV[2]) then redis.call('DEL', KEYS[1]) end "
    "return n";

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

timeval to_timeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return tv;
}

struct free_context {
    void operator()(redisContext* c) const {
        if (c != nullptr) redisFree(c);
    }
};
using context = std::unique_ptr<redisContext, free_context>;

struct free_reply {
    void operator()(redisReply* r) const {
        if (r != nullptr) freeReplyObject(r);
    }
};
using reply = std::unique_ptr<redisReply, free_reply>;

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

reply call(redisContext* c, const std::vector<std::string>& args) {
    arguments a(args);
    return reply(static_cast<redisReply*>(redisCommandArgv(c, a.count(), a.argv.data(), a.lengths.data())));
}

void append(redisContext* c, const std::vector<std::string>& args) {
    arguments a(args);
    redisAppendCommandArgv(c, a.count(), a.argv.data(), a.lengths.data());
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

bool parse_int(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    std::int64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
}

// A score as Redis writes it: an integer here, since only whole seconds go in.
bool parse_score(const std::string& text, std::int64_t& out) {
    return parse_int(text.substr(0, text.find('.')), out);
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

void check_name(const std::string& name) {
    const bool ok = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '.' || ch == '-' || ch == ':';
    });
    if (!ok) throw std::invalid_argument("sentrel: fleet: 1 to 64 letters, digits and \"_.-:\"");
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

// What this host did, waiting to be sent.
struct news {
    enum class kind { ban, lift, expire } what;
    std::string entry;
    std::int64_t time;  // the ban's expiry, or when it was lifted
};

// The server would not have us: stay alone, say it once.
struct refusal {
    std::string why;
};

class redis_fleet final : public fleet {
public:
    redis_fleet(const fleet_settings& settings, fleet_member& member)
        : settings(settings),
          member(member),
          server(parse_server(settings.server)),
          bans_key(settings.name + ":bans"),
          lifted_key(settings.name + ":lifted"),
          channel(settings.name + ":events"),
          id(random_id()) {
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
        if (thread.joinable()) thread.join();
    }

    bool connected() const override { return up; }

    void banned(const std::string& entry, std::int64_t expiry) override {
        tell(news{news::kind::ban, entry, expiry});
    }
    void lifted(const std::string& entry, std::int64_t at) override {
        tell(news{news::kind::lift, entry, at});
    }
    void expired() override { tell(news{news::kind::expire, "", now()}); }

    bool count_failure(const std::string& entry, bool& counted) override {
        counted = false;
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
        reply r = call(slot->c.get(), args);
        if (r && r->type == REDIS_REPLY_ERROR && text_of(r.get()).rfind("NOSCRIPT", 0) == 0) {
            // A server restarted since: the script is sent whole, and cached again.
            auto again = args;
            again[0] = "EVAL";
            again[1] = count_script;
            r = call(slot->c.get(), again);
        }
        if (!r || slot->c->err != 0) {
            slot->c.reset();  // timed out or broken: the fleet's thread makes a new one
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
        reply r = call(slot->c.get(), {"DEL", settings.name + ":fail:" + entry});
        if (!r || slot->c->err != 0) {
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
        context c;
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

    void tell(news n) {
        {
            std::lock_guard<std::mutex> guard(outbox_lock);
            if (outbox.size() >= outbox_limit) outbox.pop_front();
            outbox.push_back(std::move(n));
        }
        wake();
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
        while (!stopping) {
            std::string why;
            try {
                if (!connect_all(why) || !reconcile()) {
                    if (why.empty()) why = "the connection broke";
                    drop();
                    if (!said_down) {
                        say("cannot reach " + settings.server + " (" + why +
                            "): working alone until it answers");
                    }
                    said_down = true;
                    wait(-1, retry_ms);
                    continue;
                }
                if (said_down) say(settings.server + " answers again: bans reconciled");
                said_down = false;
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

    context connect_to(int timeout_ms, std::string& why) {
        const timeval tv = to_timeval(connect_ms);
        context c(server.local ? redisConnectUnixWithTimeout(server.where.c_str(), tv)
                               : redisConnectWithTimeout(server.where.c_str(), server.port, tv));
        if (!c || c->err != 0) {
            why = c ? c->errstr : "out of memory";
            return nullptr;
        }
        redisSetTimeout(c.get(), to_timeval(timeout_ms));
        if (!server.local) redisEnableKeepAlive(c.get());
        authenticate(c.get());
        if (c->err != 0) {
            why = c->errstr;
            return nullptr;
        }
        return c;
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
    void authenticate(redisContext* c) {
        if (settings.password_file.empty() && settings.user.empty()) return;
        const std::string user = settings.user.empty() ? "default" : settings.user;
        if (!settings.password_file.empty()) {
            std::vector<std::string> args{"AUTH"};
            if (!settings.user.empty()) args.push_back(settings.user);
            args.push_back(password());
            const reply r = call(c, args);
            if (!r) return;  // the connection's error says why
            if (r->type == REDIS_REPLY_ERROR) throw refusal{settings.server + " refused the user " + user};
        }
        const reply r = call(c, {"ACL", "WHOAMI"});
        if (!r) return;
        if (r->type == REDIS_REPLY_ERROR || text_of(r.get()) != user) {
            throw refusal{settings.server + " does not answer as the user " + user};
        }
    }

    bool connect_all(std::string& why) {
        cmd = connect_to(command_ms, why);
        if (!cmd) return false;
        sub = connect_to(command_ms, why);
        if (!sub) return false;
        // Listening before the state is read: nothing said meanwhile is missed.
        const reply r = call(sub.get(), {"SUBSCRIBE", channel});
        if (is_error(r)) {
            if (r)
                throw refusal{settings.server + " refused to subscribe to " + channel + ": " +
                              text_of(r.get())};
            return false;
        }
        return renew_counters();
    }

    // Makes the callers' connections that are missing (all, after a new
    // connection; the broken ones, later).
    bool renew_counters() {
        for (auto& s : slots) {
            {
                std::lock_guard<std::timed_mutex> guard(s.lock);
                if (s.c) continue;
            }
            std::string why;
            context c = connect_to(count_ms, why);
            if (!c) return false;
            const reply r = call(c.get(), {"SCRIPT", "LOAD", count_script});
            if (!r || r->type != REDIS_REPLY_STRING) return false;
            std::lock_guard<std::timed_mutex> guard(s.lock);
            s.sha = text_of(r.get());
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
    bool replies(std::size_t count, std::vector<reply>* out = nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            void* r = nullptr;
            if (redisGetReply(cmd.get(), &r) != REDIS_OK) return false;
            reply owned(static_cast<redisReply*>(r));
            if (out != nullptr) out->push_back(std::move(owned));
        }
        return true;
    }

    std::size_t append_news(const news& n) {
        const std::string t = std::to_string(n.time);
        switch (n.what) {
            case news::kind::ban:
                append(cmd.get(), {"ZADD", bans_key, "GT", t, n.entry});
                append(cmd.get(), {"ZREM", lifted_key, n.entry});
                append(cmd.get(), {"PUBLISH", channel, "ban " + id + " " + t + " " + n.entry});
                return 3;
            case news::kind::lift:
                append(cmd.get(), {"ZREM", bans_key, n.entry});
                append(cmd.get(), {"ZADD", lifted_key, t, n.entry});
                append(cmd.get(), {"DEL", settings.name + ":fail:" + n.entry});
                append(cmd.get(), {"PUBLISH", channel, "lift " + id + " " + t + " " + n.entry});
                return 4;
            case news::kind::expire:
                append(cmd.get(), {"ZREMRANGEBYSCORE", bans_key, "-inf", t});
                append(cmd.get(), {"PUBLISH", channel, "expire " + id});
                return 2;
        }
        return 0;
    }

    // Sends what this host did, in order, in one round trip; kept for the
    // next connection when it cannot be sent.
    bool deliver() {
        std::deque<news> sending;
        {
            std::lock_guard<std::mutex> guard(outbox_lock);
            sending.swap(outbox);
        }
        if (sending.empty()) return true;
        std::size_t count = 0;
        for (const auto& n : sending) count += append_news(n);
        if (replies(count)) return true;
        std::lock_guard<std::mutex> guard(outbox_lock);
        for (auto it = sending.rbegin(); it != sending.rend(); ++it) outbox.push_front(std::move(*it));
        while (outbox.size() > outbox_limit) outbox.pop_front();
        return false;
    }

    std::unordered_map<std::string, std::int64_t> scores(const redisReply* r) const {
        std::unordered_map<std::string, std::int64_t> out;
        if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
        for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
            const std::string entry = text_of(r->element[i]);
            std::int64_t score = 0;
            if (member.accepts(entry) && parse_score(text_of(r->element[i + 1]), score)) out[entry] = score;
        }
        return out;
    }

    // The shared state is the truth: apply what it holds, lift what it
    // lifted, and give back what it lost.
    bool reconcile() {
        if (!deliver()) return false;
        const std::int64_t t = now();
        append(cmd.get(), {"ZRANGEBYSCORE", bans_key, "(" + std::to_string(t), "+inf", "WITHSCORES"});
        append(cmd.get(), {"ZRANGE", lifted_key, "0", "-1", "WITHSCORES"});
        std::vector<reply> got;
        if (!replies(2, &got)) return false;
        const auto shared = scores(got[0].get());
        const auto lifted = scores(got[1].get());

        std::vector<fleet_member::shared_ban> missing;
        std::vector<std::string> gone;
        std::vector<fleet_member::local_ban> lost;
        std::unordered_set<std::string> here;
        for (const auto& b : member.local_bans()) {
            here.insert(b.entry);
            if (shared.count(b.entry) != 0) continue;
            const auto it = lifted.find(b.entry);
            if (it != lifted.end() && it->second >= b.banned_at) {
                gone.push_back(b.entry);
            } else if (b.expiry > t) {
                lost.push_back(b);
            }
        }
        for (const auto& s : shared) {
            if (here.count(s.first) == 0) missing.push_back(fleet_member::shared_ban{s.first, s.second});
        }
        if (!missing.empty()) member.apply(missing);
        if (!gone.empty()) member.withdraw(gone, INT64_MAX);
        std::size_t count = 0;
        for (const auto& b : lost) count += append_news(news{news::kind::ban, b.entry, b.expiry});
        append(cmd.get(), {"ZREMRANGEBYSCORE", bans_key, "-inf", std::to_string(t)});
        append(cmd.get(), {"ZREMRANGEBYSCORE", lifted_key, "-inf", std::to_string(t - settings.retention)});
        return replies(count + 2);
    }

    // One message of the channel; false when it is not one of ours.
    void heard(const std::string& message, std::vector<fleet_member::shared_ban>& bans) {
        const auto a = message.find(' ');
        const auto b = a == std::string::npos ? a : message.find(' ', a + 1);
        const std::string kind = message.substr(0, a);
        const std::string sender = a == std::string::npos ? "" : message.substr(a + 1, b - a - 1);
        if (sender.empty() || sender == id) return;
        if (kind == "expire") {
            member.expire_soon();
            return;
        }
        const auto c = b == std::string::npos ? b : message.find(' ', b + 1);
        if (c == std::string::npos) return;
        std::int64_t time = 0;
        const std::string entry = message.substr(c + 1);
        if (!parse_int(message.substr(b + 1, c - b - 1), time) || !member.accepts(entry)) return;
        if (kind == "ban") {
            if (time > now()) bans.push_back(fleet_member::shared_ban{entry, time});
        } else if (kind == "lift") {
            // In order: bans heard before the lift go first.
            if (!bans.empty()) member.apply(bans);
            bans.clear();
            member.withdraw({entry}, time);
        }
    }

    // Reads what the channel says until the connection fails or the fleet
    // stops; sends this host's news as it comes, and checks the server now
    // and then.
    void listen() {
        std::int64_t next_ping = real_ms() + ping_ms;
        std::int64_t next_reconcile = real_ms() + reconcile_ms;
        while (!stopping) {
            std::vector<fleet_member::shared_ban> bans;
            for (;;) {
                void* r = nullptr;
                if (redisGetReplyFromReader(sub.get(), &r) != REDIS_OK) return;
                if (r == nullptr) break;
                reply owned(static_cast<redisReply*>(r));
                if (owned->type == REDIS_REPLY_ARRAY && owned->elements == 3 &&
                    text_of(owned->element[0]) == "message") {
                    heard(text_of(owned->element[2]), bans);
                }
            }
            if (!bans.empty()) member.apply(bans);
            if (!deliver()) return;
            const std::int64_t t = real_ms();
            if (t >= next_ping) {
                next_ping = t + ping_ms;
                if (is_error(call(cmd.get(), {"PING"})) || !renew_counters()) return;
            }
            if (t >= next_reconcile) {
                next_reconcile = t + reconcile_ms;
                if (!reconcile()) return;
            }
            if (wait(sub->fd, std::max<std::int64_t>(1, std::min(next_ping, next_reconcile) - real_ms())) &&
                redisBufferRead(sub.get()) != REDIS_OK) {
                return;
            }
        }
    }

    const fleet_settings settings;
    fleet_member& member;
    const server_address server;
    const std::string bans_key;
    const std::string lifted_key;
    const std::string channel;
    const std::string id;  // this registry's, to know its own messages

    // Lock order: each slot's lock and outbox_lock are leaves: one at a time,
    // never while calling the member.
    std::array<counter_slot, 8> slots;  // for callers' `fail`: short bounds
    std::atomic<std::size_t> next_slot{0};
    std::mutex outbox_lock;  // outbox
    std::deque<news> outbox;

    // The fleet's thread alone uses these.
    context cmd;
    context sub;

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
