#include "sentrel/sentrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "address.h"
#include "host_lock.h"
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
    // In 64 bits: in 32, 71,582,789 minutes would wrap to a ban of seconds.
    : ban_duration(static_cast<std::int64_t>(ban_minutes) * 60),
      fail_window(static_cast<std::int64_t>(fail_minutes) * 60),
      fail_limit(fail_limit),
      db_path(db_path),
      store(std::make_unique<detail::store_file>(db_path)),
      running(true) {
    detail::host_lock::prepare();
    load_db();
    worker = std::async(std::launch::async, &sentrel::work, this);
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

bool sentrel::ban(const std::string& ip) {
    if (is_in_white_list(ip)) return false;
    if (is_banned(ip)) return true;
    std::lock_guard<std::mutex> change(change_lock);
    // Checked again: the address may have been listed, or banned by a
    // concurrent call, while this one waited for another ban's command.
    if (is_in_white_list(ip)) return false;
    if (is_banned(ip)) return true;
    // Written ahead: the command outlives a killed caller, so the store names
    // the address before the rule can exist, and a later registry lifts it.
    // A store that cannot be written does not stop the ban: a ban in force
    // matters more than its record.
    if (!detail::is_address(ip)) return false;  // nothing else reaches the store
    struct stat st;
    const bool existed = ::lstat(store->path().c_str(), &st) == 0;
    bool ahead = false;
    {
        std::lock_guard<std::mutex> guard(ban_lock);
        ahead = write_ahead(ip);
    }
    if (!ufw_ban(ip)) {
        // Back to what it held: the list never had the address.
        std::lock_guard<std::mutex> guard(ban_lock);
        if (ahead && existed) update_db();
        if (ahead && !existed) ::unlink(store->path().c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(ban_lock);
    append_ban(ip, now());
    return update_db();
}

bool sentrel::unban(ban_list::iterator entry) {
    // Copied: the entry itself goes once the rule is deleted.
    const std::string ip = entry->address;
    if (!ufw_unban(ip)) return false;
    std::lock_guard<std::mutex> guard(ban_lock);
    // Duplicates loaded from a store stand for the same one rule, now gone.
    bans.erase(std::remove_if(bans.begin(), bans.end(), [&](const _ban& b) { return b.address == ip; }),
               bans.end());
    banned.erase(ip);
    return update_db();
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
    std::lock_guard<std::mutex> guard(fail_lock);
    if (is_in_white_list(ip)) return false;
    _fail& record = failures[ip];
    if (record.attempts == 0) {
        record.attempts = 1;
        record.first_at = now();
        return true;
    }
    if (++record.attempts >= fail_limit) {
        ban(ip);
        failures.erase(ip);
    }
    return true;
}

bool sentrel::unfail(const std::string& ip) {
    std::lock_guard<std::mutex> guard(fail_lock);
    return failures.erase(ip) != 0;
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
    return store->replace(detail::format_store(bans));
}

bool sentrel::write_ahead(const std::string& ip) {
    // The time is provisional: the entry's own is taken after the command.
    return store->replace(detail::format_store(bans) + detail::format_store({_ban{ip, now()}}));
}

void sentrel::load_db() {
    bans = store->load();
    // Indexed once the count is known: one table, no rehash while loading.
    banned.reserve(bans.size());
    for (const auto& b : bans) ++banned[b.address];
}

void sentrel::work() {
    while (running) {
        sleep_if(60, running);
        expire_bans();
        expire_failures();
    }
}

void sentrel::expire_bans() {
    // Pick under ban_lock, then lift one entry at a time without it: unban takes
    // ban_lock itself, and readers must not wait for a firewall command.
    std::vector<_ban> expired;
    {
        std::lock_guard<std::mutex> guard(ban_lock);
        for (const auto& b : bans) {
            if (reached(b.banned_at, ban_duration)) expired.push_back(b);
        }
    }
    for (const auto& candidate : expired) {
        std::lock_guard<std::mutex> change(change_lock);
        ban_list::iterator entry;
        {
            std::lock_guard<std::mutex> guard(ban_lock);
            entry = std::find_if(bans.begin(), bans.end(), [&](const _ban& b) {
                return b.address == candidate.address && b.banned_at == candidate.banned_at;
            });
            if (entry == bans.end()) continue;  // lifted with an earlier duplicate
        }
        unban(entry);  // a failed delete keeps the entry for the next pass
    }
}

void sentrel::expire_failures() {
    std::lock_guard<std::mutex> guard(fail_lock);
    for (auto it = failures.begin(); it != failures.end();) {
        if (reached(it->second.first_at, fail_window)) {
            it = failures.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace orvane
