#include "sentrel/sentrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "address.h"
#include "firewall.h"
#include "store.h"
#include "ufw.h"

namespace orvane {

namespace {

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool reached(std::int64_t since, std::int64_t limit) {
    return std::difftime(static_cast<std::time_t>(now()), static_cast<std::time_t>(since)) >=
           static_cast<double>(limit);
}

}  // namespace

// Sleeps in one-second steps until `seconds` have passed or `keep_going` is
// cleared; always at least one step. Takes the atomic itself: a plain bool
// reference would bind a copy that never changes.
void sleep_if(const unsigned& seconds, const std::atomic<bool>& keep_going) {
    const std::int64_t start = now();
    do {
        ::sleep(1);
    } while (!reached(start, seconds) && keep_going.load());
}

sentrel::sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
                 const std::string& db_path)
    : sentrel(ban_minutes, fail_minutes, fail_limit, db_path, detail::make_ufw()) {}

sentrel::sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
                 const std::string& db_path, const options& opts)
    : sentrel(ban_minutes, fail_minutes, fail_limit, db_path,
              opts.backend == firewall::nft ? detail::make_nft() : detail::make_ufw()) {}

sentrel::sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
                 const std::string& db_path, std::unique_ptr<detail::firewall> fw)
    // In 64 bits: in 32, 71,582,789 minutes would wrap to a ban of seconds.
    : ban_duration(static_cast<std::int64_t>(ban_minutes) * 60),
      fail_window(static_cast<std::int64_t>(fail_minutes) * 60),
      fail_limit(fail_limit),
      db_path(db_path),
      fw(std::move(fw)),
      running(true) {
    load_db();
    ensure_firewall();
    worker = std::async(std::launch::async, &sentrel::work, this);
}

std::unique_ptr<sentrel> detail::registry_access::make(unsigned ban_minutes, unsigned fail_minutes,
                                                       unsigned fail_limit, const std::string& db_path,
                                                       std::unique_ptr<firewall> fw) {
    return std::unique_ptr<sentrel>(
        new sentrel(ban_minutes, fail_minutes, fail_limit, db_path, std::move(fw)));
}

sentrel::~sentrel() {
    running = false;
    worker.wait();
}

bool sentrel::ufw_ban(const std::string& ip) {
    return detail::ufw_insert(ip);
}

bool sentrel::ufw_unban(const std::string& ip) {
    return detail::ufw_delete(ip);
}

void sentrel::take_token() {
    std::unique_lock<std::mutex> lock(queue_lock);
    lift_waiting = true;
    token_free.wait(lock, [this] { return !leading; });
    leading = true;
    lift_waiting = false;
}

void sentrel::give_token() {
    {
        std::lock_guard<std::mutex> lock(queue_lock);
        leading = false;
    }
    token_free.notify_all();
}

bool sentrel::ban(const std::string& ip) {
    if (is_in_white_list(ip)) return false;
    if (is_banned(ip)) return true;
    if (!detail::is_address(ip)) return false;  // nothing else reaches a command or the store
    ban_ticket mine{ip};
    std::unique_lock<std::mutex> lock(queue_lock);
    waiting.push_back(&mine);
    token_free.wait(lock, [&] { return mine.done || (!leading && !lift_waiting); });
    if (mine.done) return mine.result;
    // The leader: runs batches of the oldest tickets until its own is
    // answered, then hands the token on to whoever still waits.
    leading = true;
    std::vector<ban_ticket*> batch;
    try {
        while (!mine.done) {
            gather(lock);
            batch = next_batch();
            lock.unlock();
            run_batch(batch);
            lock.lock();
            for (auto* t : batch) t->done = true;
            batch.clear();
            token_free.notify_all();
        }
    } catch (...) {
        // No caller may wait for ever, nor a ticket outlive its caller.
        if (!lock.owns_lock()) lock.lock();
        for (auto* t : batch) t->result = false, t->done = true;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), &mine), waiting.end());
        leading = false;
        lock.unlock();
        token_free.notify_all();
        throw;
    }
    leading = false;
    lock.unlock();
    token_free.notify_all();
    return mine.result;
}

void sentrel::gather(std::unique_lock<std::mutex>& lock) {
    // Callers that the last batch released come back at about the same time:
    // let them join until a few yields in a row bring no one (microseconds,
    // against a command's milliseconds), so that one of them does not run a
    // command alone just before the rest arrive.
    constexpr int patience = 16;
    const std::size_t limit = std::max<std::size_t>(1, fw->batch_limit());
    for (int idle = 0; idle < patience && waiting.size() < limit;) {
        const std::size_t before = waiting.size();
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        idle = waiting.size() > before ? 0 : idle + 1;
    }
}

std::vector<sentrel::ban_ticket*> sentrel::next_batch() {
    // The same address twice counts once against the limit.
    const std::size_t limit = std::max<std::size_t>(1, fw->batch_limit());
    std::unordered_map<std::string, bool> distinct;
    std::size_t taken = 0;
    while (taken < waiting.size()) {
        const std::string& ip = waiting[taken]->address;
        if (distinct.count(ip) == 0) {
            if (distinct.size() == limit) break;
            distinct.emplace(ip, true);
        }
        ++taken;
    }
    std::vector<ban_ticket*> batch(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    return batch;
}

void sentrel::run_batch(const std::vector<ban_ticket*>& batch) {
    // Checked again at the turn: the address may have been listed, or banned
    // by an earlier batch, while its caller waited.
    std::unordered_map<std::string, bool> answer;  // address -> result, for the decided ones
    std::vector<_ban> fresh;
    const std::int64_t at = now();
    for (const auto* t : batch) {
        if (answer.count(t->address) != 0) continue;
        if (is_in_white_list(t->address)) {
            answer.emplace(t->address, false);
        } else if (is_banned(t->address)) {
            answer.emplace(t->address, true);
        } else {
            answer.emplace(t->address, false);  // until the firewall says otherwise
            fresh.push_back(_ban{t->address, at});
        }
    }
    if (!fresh.empty()) {
        // Written ahead: the command outlives a killed caller, so the store
        // names the addresses before the rules can exist, and a later registry
        // lifts them. A store that cannot be written does not stop the ban: a
        // ban in force matters more than its record. No lock for the store:
        // only the token's holder writes it or changes the list.
        struct stat st;
        const bool existed = ::lstat(db_path.c_str(), &st) == 0;
        const bool ahead = write_ahead(fresh, existed);
        std::vector<detail::ban_request> requests;
        requests.reserve(fresh.size());
        for (const auto& b : fresh) requests.push_back(detail::ban_request{b.address, ban_duration});
        if (!fw->ban(requests)) {
            // Back to what it held: the list never had these addresses.
            if (ahead && !existed && bans.empty()) {
                ::unlink(db_path.c_str());
            } else if (ahead) {
                store_behind = !update_db();
            }
        } else {
            std::lock_guard<std::mutex> guard(ban_lock);
            for (const auto& b : fresh) {
                append_ban(b.address, b.banned_at);
                answer[b.address] = ahead;
            }
            if (!ahead) store_behind = true;
        }
    }
    for (auto* t : batch) t->result = answer[t->address];
}

bool sentrel::write_ahead(const std::vector<_ban>& entries, bool existed) {
    const std::string lines = detail::format_store(entries);
    if (existed && !store_behind && detail::append_store(db_path, lines)) return true;
    // A missing store, one that lags the list, or one that cannot be appended
    // to (a symlink): rewritten whole.
    if (!detail::replace_store(db_path, detail::format_store(bans) + lines)) return false;
    store_behind = false;
    return true;
}

void sentrel::lift(const std::vector<std::string>& ips) {
    const std::vector<bool> lifted = fw->lift(ips);
    std::unordered_map<std::string, bool> gone;
    for (std::size_t i = 0; i < ips.size() && i < lifted.size(); ++i) {
        if (lifted[i]) gone.emplace(ips[i], true);
    }
    if (gone.empty()) return;  // a lift refused keeps the entry for the next pass
    // Rewritten under ban_lock: a lookup that no longer finds the address
    // finds the store without it too.
    std::lock_guard<std::mutex> guard(ban_lock);
    // Duplicates loaded from a store stand for the same one rule, now gone.
    bans.erase(
        std::remove_if(bans.begin(), bans.end(), [&](const _ban& b) { return gone.count(b.address) != 0; }),
        bans.end());
    for (const auto& g : gone) banned.erase(g.first);
    store_behind = !update_db();
}

bool sentrel::is_banned(const std::string& ip) {
    std::lock_guard<std::mutex> guard(ban_lock);
    return banned.count(ip) != 0;
}

void sentrel::add_white_list(const std::string& ip) {
    std::lock_guard<std::mutex> guard(white_lock);
    if (std::find(white_list.begin(), white_list.end(), ip) == white_list.end()) {
        white_list.push_back(ip);
    }
}

void sentrel::add_white_list(const std::vector<std::string>& ips) {
    for (const auto& ip : ips) add_white_list(ip);
}

bool sentrel::is_in_white_list(const std::string& ip) {
    std::lock_guard<std::mutex> guard(white_lock);
    return std::find(white_list.begin(), white_list.end(), ip) != white_list.end();
}

bool sentrel::fail(const std::string& ip) {
    {
        std::lock_guard<std::mutex> guard(fail_lock);
        if (is_in_white_list(ip)) return false;
        auto it = failures.find(ip);
        if (it == failures.end()) {
            if (failures.size() >= max_failure_records) {
                forget_failure(failures.find(*failure_age.front()));
            }
            it = failures.emplace(ip, failure_entry{_fail{now(), 1}, {}}).first;
            try {
                it->second.age = failure_age.insert(failure_age.end(), &it->first);
            } catch (...) {
                failures.erase(it);  // both indexes change together or not at all
                throw;
            }
            return true;
        }
        if (++it->second.record.attempts < fail_limit) return true;
        forget_failure(it);
    }
    // Without fail_lock: other addresses' failures never wait for this command.
    ban(ip);
    return true;
}

bool sentrel::unfail(const std::string& ip) {
    std::lock_guard<std::mutex> guard(fail_lock);
    const auto it = failures.find(ip);
    if (it == failures.end()) return false;
    forget_failure(it);
    return true;
}

void sentrel::forget_failure(std::map<std::string, failure_entry>::iterator it) {
    failure_age.erase(it->second.age);
    failures.erase(it);
}

void sentrel::append_ban(const std::string& ip, std::int64_t at) {
    bans.push_back(_ban{ip, at});
    try {
        ++banned[ip];
    } catch (...) {
        bans.pop_back();  // the list and its index change together or not at all
        throw;
    }
}

bool sentrel::update_db() {
    return detail::replace_store(db_path, detail::format_store(bans));
}

std::int64_t sentrel::seconds_left(std::int64_t at) const {
    // Clamped with care: a store line may carry any 64-bit time.
    const std::int64_t t = now();
    if (at <= t - ban_duration) return 1;
    if (at <= t) return std::max<std::int64_t>(1, ban_duration - (t - at));
    return at - t > INT64_MAX - ban_duration ? INT64_MAX : ban_duration + (at - t);
}

void sentrel::load_db() {
    std::ifstream in(db_path);
    if (!in) return;
    // Room for the lines of a typical store, so the list is not copied as it
    // grows: an IPv4 line is at least 19 bytes with a current time.
    struct stat st;
    const std::uintmax_t size =
        ::stat(db_path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    if (size > 0) bans.reserve(static_cast<std::size_t>(size / 19 + 1));
    detail::read_store(in, [this](std::string&& address, std::int64_t at) {
        bans.push_back(_ban{std::move(address), at});
    });
    // Indexed once the count is known: one table, no rehash while loading.
    banned.reserve(bans.size());
    for (const auto& b : bans) ++banned[b.address];
    // Appends go after the last line feed: a store not written as the list
    // would be (no final line feed, lines read loosely) is rewritten first.
    std::uintmax_t formatted = 0;
    char digits[24];
    for (const auto& b : bans) {
        const auto end = std::to_chars(digits, digits + sizeof digits, b.banned_at).ptr;
        formatted += b.address.size() + 2 + static_cast<std::uintmax_t>(end - digits);
    }
    char last = '\n';
    in.clear();
    if (formatted != 0 && in.seekg(-1, std::ios::end)) in.get(last);
    store_behind = formatted != size || last != '\n';
}

void sentrel::work() {
    while (running) {
        sleep_if(60, running);
        ensure_firewall();
        expire_bans();
        expire_failures();
    }
}

void sentrel::ensure_firewall() {
    // With the token: the list cannot change meanwhile (so it is read without
    // ban_lock, and lookups go on), and the repair does not interleave with a
    // batch.
    take_token();
    try {
        std::vector<detail::ban_request> in_force;
        in_force.reserve(bans.size());
        for (const auto& b : bans)
            in_force.push_back(detail::ban_request{b.address, seconds_left(b.banned_at)});
        fw->ensure(in_force);
    } catch (...) {
        give_token();
        throw;
    }
    give_token();
}

void sentrel::expire_bans() {
    // One command per batch_limit() addresses; the token is given back between
    // commands, so waiting bans go in between.
    std::vector<std::string> expired;
    {
        std::lock_guard<std::mutex> guard(ban_lock);
        std::unordered_map<std::string, bool> seen;
        for (const auto& b : bans) {
            if (reached(b.banned_at, ban_duration) && seen.emplace(b.address, true).second) {
                expired.push_back(b.address);
            }
        }
    }
    // Only the token's holder removes entries, and only this worker lifts:
    // every address picked is still listed when its turn comes.
    const std::size_t limit = std::max<std::size_t>(1, fw->batch_limit());
    for (std::size_t first = 0; first < expired.size(); first += limit) {
        const auto from = expired.begin() + static_cast<std::ptrdiff_t>(first);
        const auto to =
            expired.begin() + static_cast<std::ptrdiff_t>(std::min(expired.size(), first + limit));
        const std::vector<std::string> chunk(from, to);
        take_token();
        try {
            lift(chunk);
        } catch (...) {
            give_token();
            throw;
        }
        give_token();
    }
}

void sentrel::expire_failures() {
    std::lock_guard<std::mutex> guard(fail_lock);
    for (auto it = failures.begin(); it != failures.end();) {
        const auto next = std::next(it);
        if (reached(it->second.record.first_at, fail_window)) forget_failure(it);
        it = next;
    }
}

}  // namespace orvane
