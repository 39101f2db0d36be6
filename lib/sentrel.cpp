#include "sentrel/sentrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "address.h"
#include "history.h"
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

// Runs one firewall command and measures it.
template <typename Command>
bool timed(Command&& command, std::chrono::microseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = command();
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return ok;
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
    : sentrel(ban_minutes, fail_minutes, fail_limit, db_path, options{}) {}

sentrel::sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
                 const std::string& db_path, const options& opts)
    // In 64 bits: in 32, 71,582,789 minutes would wrap to a ban of seconds.
    : ban_duration(static_cast<std::int64_t>(ban_minutes) * 60),
      fail_window(static_cast<std::int64_t>(fail_minutes) * 60),
      fail_limit(fail_limit),
      db_path(db_path),
      opts(opts),
      running(true) {
    if (opts.ipv6_prefix == 0 || opts.ipv6_prefix > 128) {
        throw std::invalid_argument("sentrel: ipv6_prefix must be 1 to 128");
    }
    store = std::make_unique<detail::store_file>(db_path);
    detail::host_lock::prepare();
    const std::int64_t max_length = static_cast<std::int64_t>(opts.max_ban_minutes) * 60;
    if (opts.repeat_factor > 1 && max_length > ban_duration) {
        past_bans = std::make_unique<detail::history>(detail::beside(store->path(), ".history"), ban_duration,
                                                      opts.repeat_factor, max_length);
        past_bans->load();
    }
    load_db();
    restore_lengths();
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
    event_list events;
    const bool banned_now = ban_entry(ip, event::reason::request, events);
    emit(events);
    return banned_now;
}

bool sentrel::ban_entry(const std::string& ip, event::reason why, event_list& events) {
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    if (white_listed(ip, entry)) {
        note(events, event::kind::refused, why, entry);
        return false;
    }
    if (is_banned(ip)) return true;
    if (!detail::is_address(ip)) {
        note(events, event::kind::refused, why, entry);
        return false;
    }
    std::lock_guard<std::mutex> change(change_lock);
    // Checked again: the address may have been listed, or banned by a
    // concurrent call, while this one waited for another ban's command.
    if (white_listed(ip, entry)) {
        note(events, event::kind::refused, why, entry);
        return false;
    }
    if (is_banned(ip)) return true;
    // Written ahead: the command outlives a killed caller, so the store names
    // the entry before the rule can exist, and a later registry lifts it. A
    // store that cannot be written does not stop the ban: a ban in force
    // matters more than its record.
    struct stat st;
    const bool existed = ::lstat(store->path().c_str(), &st) == 0;
    bool ahead = false;
    {
        std::lock_guard<std::mutex> guard(ban_lock);
        ahead = write_ahead(entry);
    }
    const std::int64_t length = next_length(entry);
    std::chrono::microseconds took{};
    if (!timed([&] { return ufw_ban(entry); }, took)) {
        {
            // Back to what it held: the list never had the entry.
            std::lock_guard<std::mutex> guard(ban_lock);
            if (ahead && existed) update_db();
            if (ahead && !existed) ::unlink(store->path().c_str());
        }
        note(events, event::kind::command_failed, why, entry, took);
        return false;
    }
    note(events, event::kind::ban, why, entry, took);
    const std::int64_t at = now();
    remember(entry, at, length);
    std::lock_guard<std::mutex> guard(ban_lock);
    append_ban(entry, at);
    if (length != ban_duration) lengths[entry] = length;
    return update_db();
}

bool sentrel::unban(ban_list::iterator entry, event::reason why, event_list& events) {
    // Copied: the entry itself goes once the rule is deleted.
    const std::string ip = entry->address;
    std::chrono::microseconds took{};
    if (!timed([&] { return ufw_unban(ip); }, took)) {
        note(events, event::kind::command_failed, why, ip, took);
        return false;
    }
    note(events, event::kind::lift, why, ip, took);
    std::lock_guard<std::mutex> guard(ban_lock);
    // Duplicates loaded from a store stand for the same one rule, now gone.
    bans.erase(std::remove_if(bans.begin(), bans.end(), [&](const _ban& b) { return b.address == ip; }),
               bans.end());
    banned.erase(ip);
    lengths.erase(ip);
    return update_db();
}

bool sentrel::lift(const std::string& ip) {
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    event_list events;
    bool lifted = false;
    {
        std::lock_guard<std::mutex> change(change_lock);
        ban_list::iterator found;
        {
            std::lock_guard<std::mutex> guard(ban_lock);
            found = std::find_if(bans.begin(), bans.end(), [&](const _ban& b) { return b.address == entry; });
        }
        if (found != bans.end()) {
            unban(found, event::reason::on_demand, events);
            lifted = !is_banned(entry);
        }
    }
    if (lifted) {
        std::lock_guard<std::mutex> guard(fail_lock);
        failures.erase(entry);
    }
    emit(events);
    return lifted;
}

std::vector<_ban> sentrel::active_bans() {
    std::lock_guard<std::mutex> guard(ban_lock);
    return bans;
}

bool sentrel::is_banned(const std::string& ip) {
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    std::lock_guard<std::mutex> guard(ban_lock);
    return banned.count(entry) != 0;
}

// Without a prefix the caller's text itself, uncopied: is_banned and fail are
// the hot paths.
const std::string& sentrel::entry_of(const std::string& ip, std::string& scratch) const {
    if (opts.ipv6_prefix >= 128) return ip;
    scratch = detail::entry_for(ip, opts.ipv6_prefix);
    return scratch;
}

void sentrel::note(event_list& events, event::kind what, event::reason why, const std::string& address,
                   std::chrono::microseconds command) const {
    if (opts.on_event) events.push_back(event{what, why, address, now(), command});
}

void sentrel::emit(const event_list& events) const {
    for (const auto& e : events) {
        try {
            opts.on_event(e);
        } catch (...) {
            // A logger's failure must not become the registry's.
        }
    }
}

void sentrel::add_white_list(const std::string& ip) {
    const auto net = detail::parse_network(ip);
    std::lock_guard<std::mutex> guard(white_lock);
    if (std::find(white_list.begin(), white_list.end(), ip) == white_list.end()) {
        white_list.push_back(ip);
        if (net) white_networks.push_back(*net);
    }
}

void sentrel::add_white_list(const std::vector<std::string>& ips) {
    for (const auto& ip : ips) add_white_list(ip);
}

bool sentrel::is_in_white_list(const std::string& ip) {
    return white_listed(ip, ip);
}

// Text first, so that an entry that is no address keeps its exact meaning;
// then the parsed forms, so that no spelling of a listed address, and no
// network holding one, gets past.
bool sentrel::white_listed(const std::string& ip, const std::string& entry) {
    {
        std::lock_guard<std::mutex> guard(white_lock);
        if (std::find(white_list.begin(), white_list.end(), ip) != white_list.end()) return true;
        if (white_networks.empty()) return false;
    }
    // Parsed outside the lock; a network listed meanwhile is seen below.
    const auto net = ip.find('/') == std::string::npos ? detail::parse_network(entry) : std::nullopt;
    if (!net) return false;
    std::lock_guard<std::mutex> guard(white_lock);
    return std::any_of(white_networks.begin(), white_networks.end(),
                       [&](const detail::network& listed) { return detail::overlaps(listed, *net); });
}

bool sentrel::fail(const std::string& ip) {
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    event_list events;
    bool counted = true;
    {
        std::lock_guard<std::mutex> guard(fail_lock);
        if (white_listed(ip, entry)) {
            counted = false;
            note(events, event::kind::refused, event::reason::failures, entry);
        } else {
            _fail& record = failures[entry];
            if (record.attempts == 0) {
                record.attempts = 1;
                record.first_at = now();
            } else if (++record.attempts >= fail_limit) {
                ban_entry(ip, event::reason::failures, events);
                failures.erase(entry);
            }
        }
    }
    emit(events);
    return counted;
}

bool sentrel::unfail(const std::string& ip) {
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    std::lock_guard<std::mutex> guard(fail_lock);
    return failures.erase(entry) != 0;
}

std::int64_t sentrel::next_length(const std::string& entry) {
    return past_bans ? past_bans->next_length(entry, now()) : ban_duration;
}

void sentrel::remember(const std::string& entry, std::int64_t at, std::int64_t length) {
    // Best effort: a history that cannot be written costs a longer ban later,
    // never this one.
    if (past_bans) past_bans->record(entry, at, length, at);
}

std::int64_t sentrel::length_of(const _ban& b) const {
    const auto it = lengths.find(b.address);
    return it == lengths.end() ? ban_duration : it->second;
}

void sentrel::restore_lengths() {
    if (!past_bans) return;
    for (const auto& b : bans) {
        const std::int64_t length = past_bans->length_of(b.address, b.banned_at);
        if (length > 0 && length != ban_duration) lengths[b.address] = length;
    }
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
            if (reached(b.banned_at, length_of(b))) expired.push_back(b);
        }
    }
    for (const auto& candidate : expired) {
        event_list events;
        {
            std::lock_guard<std::mutex> change(change_lock);
            ban_list::iterator entry;
            {
                std::lock_guard<std::mutex> guard(ban_lock);
                entry = std::find_if(bans.begin(), bans.end(), [&](const _ban& b) {
                    return b.address == candidate.address && b.banned_at == candidate.banned_at;
                });
                if (entry == bans.end()) continue;  // lifted with an earlier duplicate
            }
            unban(entry, event::reason::expiry, events);  // a failed delete keeps the entry for the next pass
        }
        emit(events);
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
