#include "sentrel/sentrel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "address.h"
#include "address_index.h"
#include "control.h"
#include "firewall.h"
#include "fleet.h"
#include "history.h"
#include "host_lock.h"
#include "metrics.h"
#include "network_index.h"
#include "run.h"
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

template <typename Command>
bool timed(Command&& command, std::chrono::microseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = command();
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return ok;
}

// The firewall rule that `entry` stands for, when it is spelled otherwise
// ("FD86::2" and "::ffff:10.0.0.1" stand for "fd86::2" and "10.0.0.1");
// empty when `entry` is that spelling. An IPv4 address text has one spelling.
std::string rule_of(const std::string& entry) {
    if (entry.find(':') == std::string::npos && entry.find('/') == std::string::npos) return "";
    const auto net = detail::parse_network(entry);
    if (!net) return "";
    std::string text = detail::to_text(*net);
    return text == entry ? "" : text;
}

}  // namespace

// The registry's side of its fleet: what the fleet's thread asks of it, and
// the fleet that the registry tells what it did.
struct detail::fleet_link final : fleet_member {
    fleet_link(sentrel& owner, const fleet_settings& settings)
        : owner(owner), remote(make_fleet(settings, *this)) {}

    bool accepts(const std::string& entry) const override {
        if (entry.size() > 64) return false;
        if (entry.find('/') == std::string::npos) {
            // Under a prefix an IPv6 address stands for its network: an
            // address of another host's settings is no entry of ours.
            std::string scratch;
            return is_address(entry) && owner.entry_of(entry, scratch) == entry;
        }
        // A network as a ban keeps it: canonical, and no longer than the
        // prefix that an IPv6 address stands for here.
        const auto net = parse_network(entry);
        return net && is_network(entry) && (!net->v6 || net->prefix <= owner.opts.ipv6_prefix);
    }

    void apply(const std::vector<shared_ban>& shared) override {
        std::vector<std::string> ips;  // what each ticket bans: the address, or its network's first
        std::vector<const shared_ban*> todo;
        ips.reserve(shared.size());
        sentrel::event_list events;
        std::vector<const shared_ban*> held;  // listed here already: their end moves
        for (const auto& b : shared) {
            if (!accepts(b.entry)) continue;
            if (owner.listed(b.entry)) {
                held.push_back(&b);
                continue;
            }
            const auto slash = b.entry.find('/');
            std::string ip = slash == std::string::npos ? b.entry : b.entry.substr(0, slash);
            if (owner.white_listed(ip, b.entry) || is_special(b.entry)) {
                // Told once: every reconciliation meets it again. Loopback
                // and the like are refused as a caller's ban of them is.
                if (declined.size() > 100000) declined.clear();
                if (declined.insert(b.entry).second) {
                    owner.note(events, sentrel::event::kind::refused, sentrel::event::reason::fleet, b.entry);
                }
                continue;
            }
            ips.push_back(std::move(ip));
            todo.push_back(&b);
        }
        if (!held.empty()) move_ends(held);
        if (todo.empty()) {
            owner.emit(events);
            return;
        }
        std::vector<sentrel::ban_ticket> tickets;
        tickets.reserve(todo.size());
        for (std::size_t i = 0; i < todo.size(); ++i) {
            tickets.push_back(sentrel::ban_ticket{ips[i], todo[i]->entry, sentrel::event::reason::fleet});
            tickets.back().expiry = todo[i]->expiry;
        }
        std::vector<sentrel::ban_ticket*> mine;
        mine.reserve(tickets.size());
        for (auto& t : tickets) mine.push_back(&t);
        owner.submit(mine);
        for (const auto& t : tickets) {
            if (!t.quiet) owner.note(events, t.outcome, t.why, t.entry, t.command);
        }
        owner.emit(events);
    }

    // Gives listed entries the end the fleet holds, in a firewall that ends
    // bans by itself too (a ban there again takes the new timeout; ufw has
    // none and needs no command: the worker lifts at the end), and in the
    // store, whose time then makes that end as a shared ban's does.
    void move_ends(const std::vector<const shared_ban*>& held) {
        {
            sentrel::token_hold token(owner);
            std::unordered_map<std::string, std::int64_t> wanted;
            for (const auto* b : held) wanted[b->entry] = b->expiry;
            const std::int64_t at = now();
            std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> moved;  // time, length
            std::vector<detail::ban_request> requests;
            for (const auto& b : owner.bans) {
                const auto it = wanted.find(b.address);
                if (it == wanted.end() || moved.count(b.address) != 0) continue;
                if (b.banned_at + owner.length_of(b) == it->second) continue;
                const std::int64_t left = std::max<std::int64_t>(1, it->second - at);
                const bool usual = left <= owner.ban_duration;
                moved.emplace(b.address, std::make_pair(usual ? it->second - owner.ban_duration : at,
                                                        usual ? owner.ban_duration : left));
                requests.push_back(detail::ban_request{b.address, left});
            }
            const std::size_t limit = std::max<std::size_t>(1, owner.fw->batch_limit());
            for (std::size_t first = 0; first < requests.size(); first += limit) {
                const std::vector<detail::ban_request> part(
                    requests.begin() + static_cast<std::ptrdiff_t>(first),
                    requests.begin() + static_cast<std::ptrdiff_t>(std::min(requests.size(), first + limit)));
                if (!owner.fw->ends_bans() || owner.fw->ban(part)) continue;
                for (const auto& p : part)
                    moved.erase(p.address);  // the firewall keeps the old end: so does the list
            }
            if (!moved.empty()) {
                std::lock_guard<std::mutex> guard(owner.ban_lock);
                for (auto& b : owner.bans) {
                    const auto it = moved.find(b.address);
                    if (it != moved.end()) b.banned_at = it->second.first;
                }
                for (const auto& m : moved) {
                    if (m.second.second == owner.ban_duration) {
                        owner.lengths.erase(m.first);
                    } else {
                        owner.lengths[m.first] = m.second.second;
                    }
                }
                owner.store_behind = !owner.update_db();
            }
        }
    }

    void withdraw(const std::vector<std::string>& entries, std::int64_t lifted_at) override {
        sentrel::event_list events;
        std::vector<std::string> chosen;
        {
            sentrel::token_hold token(owner);
            {
                // A ban made here since the lift is a new one: it stays. Read
                // with the token alone (only its holder changes the list), so
                // lookups go on meanwhile.
                std::unordered_map<std::string, std::int64_t> latest;
                for (const auto& b : owner.bans) {
                    auto& at = latest[b.address];
                    at = std::max(at, b.banned_at);
                }
                for (const auto& e : entries) {
                    const auto it = latest.find(e);
                    if (it != latest.end() && it->second <= lifted_at) chosen.push_back(e);
                }
            }
            if (!chosen.empty()) owner.unban(chosen, sentrel::event::reason::fleet, events);
        }
        // As after a lift on demand; looked up first, since ban_lock is never
        // taken under fail_lock.
        std::vector<std::string> gone;
        for (const auto& e : chosen) {
            if (!owner.listed(e)) gone.push_back(e);
        }
        {
            std::lock_guard<std::mutex> guard(owner.fail_lock);
            for (const auto& e : gone) {
                const auto it = owner.failures.find(e);
                if (it != owner.failures.end()) owner.forget_failure(it);
            }
        }
        owner.emit(events);
    }

    std::vector<local_ban> local_bans() override {
        std::unordered_map<std::string, std::size_t> at;  // entry -> its place in `out`
        std::vector<local_ban> out;
        // With the token, not ban_lock: lookups go on while a long list is read.
        {
            sentrel::token_hold token(owner);
            for (const auto& b : owner.bans) {
                const std::int64_t expiry = b.banned_at + owner.length_of(b);
                const auto it = at.emplace(b.address, out.size());
                if (it.second) {
                    out.push_back(local_ban{b.address, b.banned_at, expiry});
                } else if (b.banned_at > out[it.first->second].banned_at) {
                    out[it.first->second] = local_ban{b.address, b.banned_at, expiry};
                }
            }
        }
        return out;
    }

    void expire_soon() override { owner.resting = false; }

    sentrel& owner;
    std::unordered_set<std::string> declined;  // white-listed or special shared bans already told of
    std::unique_ptr<fleet> remote;
};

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
    : sentrel(ban_minutes, fail_minutes, fail_limit, db_path, options{}, detail::make_ufw()) {}

sentrel::sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
                 const std::string& db_path, const options& opts)
    : sentrel(ban_minutes, fail_minutes, fail_limit, db_path, opts,
              opts.backend == firewall::nft ? detail::make_nft() : detail::make_ufw()) {}

sentrel::sentrel(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
                 const std::string& db_path, const options& opts, std::unique_ptr<detail::firewall> fw)
    // In 64 bits: in 32, 71,582,789 minutes would wrap to a ban of seconds.
    : ban_duration(static_cast<std::int64_t>(ban_minutes) * 60),
      fail_window(static_cast<std::int64_t>(fail_minutes) * 60),
      fail_limit(fail_limit),
      db_path(db_path),
      opts(opts),
      fw(std::move(fw)),
      networks(std::make_unique<detail::network_index>()),
      addresses(std::make_unique<detail::address_index>()),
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
    if (!opts.redis.empty()) {
        // Checked before the worker starts, so that a bad setting throws
        // with nothing running yet.
        const std::int64_t longest = std::max(ban_duration, max_length);
        fleet = std::make_unique<detail::fleet_link>(
            *this, detail::fleet_settings{opts.redis, opts.fleet, opts.redis_user, opts.redis_password_file,
                                          std::max<std::int64_t>(1, fail_window),
                                          std::max<std::int64_t>(2, fail_limit), longest,
                                          detail::beside(store->path(), ".fleet")});
    }
    if (!opts.control.empty()) {
        // Before any firewall command: a second registry on the socket throws here.
        counters = std::make_unique<detail::metrics>();
        control_socket = detail::make_control(*this, opts.control, *counters);
    }
    ensure_firewall();
    worker = std::async(std::launch::async, &sentrel::work, this);
    if (fleet) {
        try {
            fleet->remote->start();
        } catch (...) {
            running = false;
            resting = false;
            worker.wait();
            throw;
        }
    }
}

std::unique_ptr<sentrel> detail::registry_access::make(unsigned ban_minutes, unsigned fail_minutes,
                                                       unsigned fail_limit, const std::string& db_path,
                                                       std::unique_ptr<firewall> fw) {
    return make(ban_minutes, fail_minutes, fail_limit, db_path, sentrel::options{}, std::move(fw));
}

std::unique_ptr<sentrel> detail::registry_access::make(unsigned ban_minutes, unsigned fail_minutes,
                                                       unsigned fail_limit, const std::string& db_path,
                                                       const sentrel::options& opts,
                                                       std::unique_ptr<firewall> fw) {
    return std::unique_ptr<sentrel>(
        new sentrel(ban_minutes, fail_minutes, fail_limit, db_path, opts, std::move(fw)));
}

std::string detail::registry_access::firewall_of(const sentrel& registry) {
    return registry.fw->describe();
}

std::size_t detail::registry_access::waiting_bans(sentrel& registry) {
    std::lock_guard<std::mutex> guard(registry.queue_lock);
    return registry.waiting.size();
}

sentrel::~sentrel() {
    // The control socket's clients call into the registry: they go first.
    control_socket.reset();
    // The fleet's thread first: it calls into the registry.
    if (fleet) fleet->remote->stop();
    running = false;
    resting = false;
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
    return ban_for(ip, event::reason::request);
}

bool sentrel::ban_for(const std::string& ip, event::reason why) {
    std::string scratch;
    const std::string& entry = ban_entry(ip, scratch);
    // A network's ticket carries its first address, which the white list
    // compares as it compares the network.
    const bool network = ip.find('/') != std::string::npos;
    const std::string address = network ? entry.substr(0, entry.find('/')) : std::string();
    const std::string& source = network ? address : ip;
    event_list events;
    // Failures count per address: only a call of `ban` bans a network.
    const bool valid = network ? !entry.empty() && why == event::reason::request : detail::is_address(ip);
    if (!valid || white_listed(source, entry) || detail::is_special(entry)) {
        // Nothing else reaches a command or the store.
        note(events, event::kind::refused, why, entry.empty() ? ip : entry);
        emit(events);
        return false;
    }
    if (listed(entry)) return true;
    ban_ticket mine{source, entry, why};
    submit({&mine});
    // The ticket is this caller's alone once done.
    if (!mine.quiet) note(events, mine.outcome, why, entry, mine.command);
    emit(events);
    return mine.result;
}

std::vector<bool> sentrel::ban(const std::vector<std::string>& ips) {
    const event::reason why = event::reason::request;
    std::vector<bool> answers(ips.size(), false);
    std::vector<std::string> entries(ips.size());
    std::vector<std::string> sources(ips.size());
    std::vector<std::size_t> asked;  // the places of the entries that go to a command
    std::unordered_set<std::string> seen;
    event_list events;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        std::string scratch;
        entries[i] = ban_entry(ips[i], scratch);
        const std::string& entry = entries[i];
        const bool network = ips[i].find('/') != std::string::npos;
        sources[i] = network ? entry.substr(0, entry.find('/')) : ips[i];
        const bool valid = network ? !entry.empty() : detail::is_address(ips[i]);
        if (!valid || white_listed(sources[i], entry) || detail::is_special(entry)) {
            note(events, event::kind::refused, why, entry.empty() ? ips[i] : entry);
        } else if (!seen.insert(entry).second) {
            // A repeat: its first occurrence answers for it.
        } else if (listed(entry)) {
            answers[i] = true;
        } else {
            asked.push_back(i);
        }
    }
    std::vector<ban_ticket> tickets;
    tickets.reserve(asked.size());
    for (const std::size_t i : asked) tickets.push_back(ban_ticket{sources[i], entries[i], why});
    std::vector<ban_ticket*> mine;
    mine.reserve(tickets.size());
    for (auto& t : tickets) mine.push_back(&t);
    if (!mine.empty()) submit(mine);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const ban_ticket& t = tickets[k];
        answers[asked[k]] = t.result;
        if (!t.quiet) note(events, t.outcome, why, t.entry, t.command);
    }
    emit(events);
    return answers;
}

void sentrel::submit(const std::vector<ban_ticket*>& mine) {
    const auto all_done = [&] {
        return std::all_of(mine.begin(), mine.end(), [](const ban_ticket* t) { return t->done; });
    };
    {
        std::unique_lock<std::mutex> lock(queue_lock);
        waiting.insert(waiting.end(), mine.begin(), mine.end());
        token_free.wait(lock, [&] { return all_done() || (!leading && !lift_waiting); });
        if (!all_done()) {
            // The leader: runs batches of the oldest tickets until its own are
            // answered, then hands the token on to whoever still waits.
            leading = true;
            std::vector<ban_ticket*> batch;
            try {
                while (!all_done()) {
                    gather(lock);
                    batch = next_batch();
                    last_batch = batch.size();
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
                waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                             [&](ban_ticket* t) {
                                                 return std::find(mine.begin(), mine.end(), t) != mine.end();
                                             }),
                              waiting.end());
                leading = false;
                lock.unlock();
                token_free.notify_all();
                throw;
            }
            leading = false;
            lock.unlock();
            token_free.notify_all();
        }
    }
}

void sentrel::gather(std::unique_lock<std::mutex>& lock) {
    // Callers that the last batch released come back at about the same time:
    // let them join until a few yields in a row bring no one (microseconds,
    // against a command's milliseconds), so that one of them does not run a
    // command alone just before the rest arrive. While fewer wait than the
    // last batch carried, wait for them longer, up to 2 ms of real time (a
    // loaded machine slows their way back): only under a flood, never for a
    // lone ban.
    constexpr int patience = 16;
    constexpr std::int64_t flood_patience_ms = 2;
    const std::size_t limit = std::max<std::size_t>(1, fw->batch_limit());
    const std::size_t expected = std::min(limit, last_batch);
    const std::int64_t until = detail::real_ms() + flood_patience_ms;
    for (int idle = 0; waiting.size() < limit;) {
        if (idle >= patience && (waiting.size() >= expected || detail::real_ms() > until)) break;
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
        const std::string& ip = waiting[taken]->entry;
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
    struct decision {
        bool result;
        event::kind outcome;
        bool quiet;
    };
    std::unordered_map<std::string, decision> answer;  // entry -> what its callers get
    std::vector<_ban> fresh;
    std::vector<std::int64_t> length;  // of each fresh ban
    std::vector<bool> shared;          // made by another host of the fleet
    const std::int64_t at = now();
    for (const auto* t : batch) {
        if (answer.count(t->entry) != 0) continue;
        if (white_listed(t->ip, t->entry)) {
            answer.emplace(t->entry, decision{false, event::kind::refused, false});
        } else if (listed(t->entry)) {
            answer.emplace(t->entry, decision{true, event::kind::ban, true});
        } else {
            // Until the firewall says otherwise.
            answer.emplace(t->entry, decision{false, event::kind::command_failed, false});
            if (t->expiry == 0) {
                fresh.push_back(_ban{t->entry, at});
                length.push_back(next_length(t->entry));
            } else {
                // Another host's ban ends when it ends there: as if made here
                // at the same time, so that the store alone keeps its end.
                const std::int64_t left = std::max<std::int64_t>(1, t->expiry - at);
                const bool usual = left <= ban_duration;
                fresh.push_back(_ban{t->entry, usual ? t->expiry - ban_duration : at});
                length.push_back(usual ? ban_duration : left);
            }
            shared.push_back(t->expiry != 0);
        }
    }
    std::chrono::microseconds took{0};
    if (!fresh.empty()) {
        // Written ahead: the command outlives a killed caller, so the store
        // names the entries before the rules can exist, and a later registry
        // lifts them. A store that cannot be written does not stop the ban: a
        // ban in force matters more than its record. No lock for the store:
        // only the token's holder writes it or changes the list.
        struct stat st;
        const bool existed = ::lstat(store->path().c_str(), &st) == 0;
        std::int64_t lines_at = 0;
        const bool ahead = write_ahead(fresh, existed, lines_at);
        std::vector<detail::ban_request> requests;
        requests.reserve(fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            // What remains: a ban of another host's began there earlier.
            const std::int64_t left = std::max<std::int64_t>(1, fresh[i].banned_at + length[i] - at);
            requests.push_back(detail::ban_request{fresh[i].address, left});
        }
        const bool in_force = timed([&] { return fw->ban(requests); }, took);
        if (counters) counters->observe(took);
        if (!in_force) {
            // Back to what it held: the list never had these entries.
            if (ahead && !existed && bans.empty()) {
                ::unlink(store->path().c_str());
            } else if (ahead) {
                store_behind = !update_db();
            }
        } else {
            // The ban's time is the clock after the command, as the list gets
            // it; the line written ahead is corrected in place, unsynced: a
            // crash that loses it only lifts the ban the command's time early.
            const std::int64_t after = now();
            std::vector<std::int64_t> times(fresh.size());
            for (std::size_t i = 0; i < fresh.size(); ++i) times[i] = shared[i] ? fresh[i].banned_at : after;
            if (ahead && after != at && !correct_times(fresh, lines_at, times)) store_behind = true;
            remember(fresh, times, length);
            {
                std::lock_guard<std::mutex> guard(ban_lock);
                for (std::size_t i = 0; i < fresh.size(); ++i) {
                    append_ban(fresh[i].address, times[i]);
                    if (length[i] != ban_duration) lengths[fresh[i].address] = length[i];
                    answer[fresh[i].address] = decision{ahead, event::kind::ban, false};
                }
                if (!ahead) store_behind = true;
            }
            // Told to the fleet once in force here; a ban that came from the
            // fleet is there already.
            for (std::size_t i = 0; fleet && i < fresh.size(); ++i) {
                if (!shared[i]) fleet->remote->banned(fresh[i].address, times[i] + length[i]);
            }
        }
    }
    for (auto* t : batch) {
        const decision& d = answer[t->entry];
        t->result = d.result;
        t->outcome = d.outcome;
        t->quiet = d.quiet;
        t->command = d.outcome == event::kind::refused ? std::chrono::microseconds{0} : took;
    }
}

bool sentrel::write_ahead(const std::vector<_ban>& entries, bool existed, std::int64_t& at) {
    const std::string lines = detail::format_store(entries);
    if (existed && !store_behind && store->append(lines, at)) return true;
    // A missing store, one that lags the list, or one that cannot be appended
    // to: rewritten whole.
    const std::string before = detail::format_store(bans);
    if (!store->replace(before + lines)) return false;
    at = static_cast<std::int64_t>(before.size());
    store_behind = false;
    return true;
}

bool sentrel::correct_times(const std::vector<_ban>& entries, std::int64_t at,
                            const std::vector<std::int64_t>& times) {
    // Each line is "ADDRESS-TIME\n"; a new time has as many digits as the
    // old one (ten until the year 2286), so it fits in place.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string old_time = std::to_string(entries[i].banned_at);
        const std::string new_time = std::to_string(times[i]);
        if (old_time.size() != new_time.size()) return false;
        const std::int64_t time_at = at + static_cast<std::int64_t>(entries[i].address.size()) + 1;
        if (new_time != old_time && !store->overwrite(time_at, new_time)) return false;
        at = time_at + static_cast<std::int64_t>(old_time.size()) + 1;
    }
    return true;
}

void sentrel::unban(const std::vector<std::string>& entries, event::reason why, event_list& events) {
    // Another holder of the token may have lifted some meanwhile (the fleet).
    std::vector<std::string> todo;
    todo.reserve(entries.size());
    for (const auto& e : entries) {
        if (listed(e)) todo.push_back(e);
    }
    if (todo.empty()) return;
    std::chrono::microseconds took{0};
    std::vector<bool> lifted;
    timed(
        [&] {
            std::vector<std::string> rules;
            {
                std::lock_guard<std::mutex> guard(ban_lock);
                rules = rules_to_delete(todo);
            }
            const std::vector<bool> deleted = rules.empty() ? std::vector<bool>{} : fw->lift(rules);
            // An entry whose rule another entry keeps is lifted with no
            // command; the others as their rule's deletion went.
            std::unordered_map<std::string, bool> outcome;
            for (std::size_t i = 0; i < rules.size(); ++i) {
                std::string r = rule_of(rules[i]);
                outcome[r.empty() ? rules[i] : r] = i < deleted.size() && deleted[i];
            }
            lifted.clear();
            for (const auto& e : todo) {
                std::string r = rule_of(e);
                const auto it = outcome.find(r.empty() ? e : r);
                lifted.push_back(it == outcome.end() || it->second);
            }
            return true;
        },
        took);
    if (counters) counters->observe(took);
    std::unordered_map<std::string, bool> gone;
    for (std::size_t i = 0; i < todo.size(); ++i) {
        const bool ok = i < lifted.size() && lifted[i];
        note(events, ok ? event::kind::lift : event::kind::command_failed, why, todo[i], took);
        if (ok) gone.emplace(todo[i], true);
    }
    if (gone.empty()) return;  // a lift refused keeps the entry for the next pass
    // Recorded beside the store before the list changes, a short synced
    // append whatever the store's length: a lookup that no longer finds the
    // address finds the store without it too. A store that lags the list,
    // or lifts that cannot be recorded, mean a rewrite under ban_lock.
    bool recorded = false;
    if (!store_behind) {
        // Every listed ban of each entry: duplicates loaded from a store go too.
        std::vector<_ban> lifted_bans;
        for (const auto& b : bans) {
            if (gone.count(b.address) != 0) lifted_bans.push_back(b);
        }
        recorded = store->record_lifts(lifted_bans);
    }
    {
        std::lock_guard<std::mutex> guard(ban_lock);
        // Duplicates loaded from a store stand for the same one rule, now gone.
        bans.erase(std::remove_if(bans.begin(), bans.end(),
                                  [&](const _ban& b) { return gone.count(b.address) != 0; }),
                   bans.end());
        for (const auto& g : gone) {
            if (banned.erase(g.first) != 0) unindex_entry(g.first);
            lengths.erase(g.first);
        }
        if (!recorded) store_behind = !update_db();
    }
    if (!fleet) return;
    if (why == event::reason::on_demand) {
        const std::int64_t at = now();
        for (const auto& g : gone) fleet->remote->lifted(g.first, at);
    } else if (why == event::reason::expiry) {
        fleet->remote->expired();
    }
}

bool sentrel::lift(const std::string& ip) {
    std::string scratch;
    const std::string& entry = ban_entry(ip, scratch);
    if (entry.empty()) return false;
    event_list events;
    bool lifted = false;
    {
        token_hold token(*this);
        if (listed(entry)) {
            unban({entry}, event::reason::on_demand, events);
            lifted = !listed(entry);
        }
    }
    if (lifted) {
        std::lock_guard<std::mutex> guard(fail_lock);
        const auto it = failures.find(entry);
        if (it != failures.end()) forget_failure(it);
    }
    emit(events);
    return lifted;
}

bool sentrel::is_in_fleet() const {
    return fleet && fleet->remote->connected();
}

std::vector<_ban> sentrel::active_bans() {
    std::lock_guard<std::mutex> guard(ban_lock);
    return bans;
}

bool sentrel::is_banned(const std::string& ip) {
    // An IPv4 address in its one spelling is its own entry: looked up by value.
    std::uint32_t v4 = 0;
    if (detail::address_index::parse(ip, v4)) {
        std::lock_guard<std::mutex> guard(ban_lock);
        if (addresses->holds(v4)) return true;
        if (networks->empty()) return false;
        detail::network address;
        address.prefix = 32;
        for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<unsigned char>(v4 >> (24 - 8 * i));
        return networks->holds(address);
    }
    std::string scratch;
    const bool network = ip.find('/') != std::string::npos;
    const std::string& entry = network ? ban_entry(ip, scratch) : entry_of(ip, scratch);
    // Parsed before the lock, and only while networks are banned: one lock,
    // and nothing more for a registry of addresses alone.
    detail::network address;
    const bool parsed = !network && any_networks.load(std::memory_order_relaxed) &&
                        detail::network_index::address_of(ip, address);
    std::lock_guard<std::mutex> guard(ban_lock);
    if (banned.count(entry) != 0) return true;
    if (network || networks->empty()) return false;
    // A first network banned since the flag was read: parsed here, rarely.
    if (!parsed && !detail::network_index::address_of(ip, address)) return false;
    return networks->holds(address);
}

const std::string& sentrel::ban_entry(const std::string& text, std::string& scratch) const {
    if (text.find('/') == std::string::npos) return entry_of(text, scratch);
    std::string entry = detail::network_entry(text);
    const auto slash = entry.find('/');
    if (slash == std::string::npos) {
        // A network of one address is that address, under the prefix too.
        if (!entry.empty() && opts.ipv6_prefix < 128) entry = detail::entry_for(entry, opts.ipv6_prefix);
    } else if (entry.find(':') != std::string::npos && opts.ipv6_prefix < 128 &&
               std::stoul(entry.substr(slash + 1)) > opts.ipv6_prefix) {
        entry = detail::entry_for(entry.substr(0, slash), opts.ipv6_prefix);
    }
    scratch = std::move(entry);
    return scratch;
}

void sentrel::index_entry(const std::string& e) {
    if (e.find('/') != std::string::npos) {
        const auto net = detail::parse_network(e);
        if (net && net->prefix < (net->v6 ? 128u : 32u)) networks->add(*net);
        any_networks.store(!networks->empty(), std::memory_order_relaxed);
    }
    const std::string rule = rule_of(e);
    if (!rule.empty()) ++aliases[rule];
    std::uint32_t v4 = 0;
    if (detail::address_index::parse(e, v4)) addresses->add(v4);
}

void sentrel::unindex_entry(const std::string& e) {
    if (e.find('/') != std::string::npos) {
        const auto net = detail::parse_network(e);
        if (net && net->prefix < (net->v6 ? 128u : 32u)) networks->remove(*net);
        any_networks.store(!networks->empty(), std::memory_order_relaxed);
    }
    const std::string rule = rule_of(e);
    const auto it = rule.empty() ? aliases.end() : aliases.find(rule);
    if (it != aliases.end() && --it->second == 0) aliases.erase(it);
    std::uint32_t v4 = 0;
    if (detail::address_index::parse(e, v4)) addresses->remove(v4);
}

std::vector<std::string> sentrel::rules_to_delete(const std::vector<std::string>& todo) {
    // Per rule: how many of its listed entries this lift takes.
    std::unordered_map<std::string, unsigned> leaving;
    std::vector<std::string> out;
    std::vector<std::string> rule_texts;
    rule_texts.reserve(todo.size());
    for (const auto& e : todo) {
        std::string r = rule_of(e);
        if (r.empty()) r = e;
        rule_texts.push_back(std::move(r));
        ++leaving[rule_texts.back()];
    }
    std::unordered_set<std::string> chosen;
    for (std::size_t i = 0; i < todo.size(); ++i) {
        const std::string& rule = rule_texts[i];
        const auto alias = aliases.find(rule);
        const unsigned standing =
            (banned.count(rule) != 0 ? 1u : 0u) + (alias == aliases.end() ? 0u : alias->second);
        if (standing <= leaving[rule] && chosen.insert(rule).second) out.push_back(todo[i]);
    }
    return out;
}

bool sentrel::listed(const std::string& entry) {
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
    if (opts.on_event || counters) events.push_back(event{what, why, address, now(), command});
}

void sentrel::emit(const event_list& events) const {
    for (const auto& e : events) {
        if (counters) counters->count(e);
        if (!opts.on_event) continue;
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
    if (!detail::is_address(ip)) {
        // Never counted: any text would cost a record and, in a fleet, a key.
        event_list events;
        note(events, event::kind::refused, event::reason::failures, ip);
        emit(events);
        return false;
    }
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    if (detail::is_special(entry)) {
        // Never counted: its ban would be refused.
        event_list events;
        note(events, event::kind::refused, event::reason::failures, entry);
        emit(events);
        return false;
    }
    if (fleet && fleet->remote->connected() && !white_listed(ip, entry)) {
        // Counted across the fleet; locally only when the server cannot answer.
        bool counted = false;
        const bool reached = fleet->remote->count_failure(entry, counted);
        if (counted) {
            if (reached) ban_for(ip, event::reason::failures);
            return true;
        }
    }
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(fail_lock);
        refused = white_listed(ip, entry);
        auto it = refused ? failures.end() : failures.find(entry);
        if (refused) {
            // Told below, with no lock held.
        } else if (it == failures.end()) {
            if (failures.size() >= max_failure_records) {
                forget_failure(failures.find(*failure_age.front()));
            }
            it = failures.emplace(entry, failure_entry{_fail{now(), 1}, {}}).first;
            try {
                it->second.age = failure_age.insert(failure_age.end(), &it->first);
            } catch (...) {
                failures.erase(it);  // both indexes change together or not at all
                throw;
            }
            return true;
        } else if (++it->second.record.attempts < fail_limit) {
            return true;
        } else {
            forget_failure(it);
        }
    }
    if (refused) {
        event_list events;
        note(events, event::kind::refused, event::reason::failures, entry);
        emit(events);
        return false;
    }
    // Without fail_lock: other addresses' failures never wait for this command.
    ban_for(ip, event::reason::failures);
    return true;
}

bool sentrel::unfail(const std::string& ip) {
    std::string scratch;
    const std::string& entry = entry_of(ip, scratch);
    bool asked = false;
    const bool shared = fleet && fleet->remote->forget_failures(entry, asked);
    std::lock_guard<std::mutex> guard(fail_lock);
    const auto it = failures.find(entry);
    if (it == failures.end()) return shared;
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
        auto& count = banned[ip];
        if (count == 0) {
            try {
                index_entry(ip);
            } catch (...) {
                banned.erase(ip);
                throw;
            }
        }
        ++count;
    } catch (...) {
        bans.pop_back();  // the list and its indexes change together or not at all
        throw;
    }
}

bool sentrel::update_db() {
    return store->replace(detail::format_store(bans));
}

std::int64_t sentrel::next_length(const std::string& entry) {
    return past_bans ? past_bans->next_length(entry, now()) : ban_duration;
}

void sentrel::remember(const std::vector<_ban>& fresh, const std::vector<std::int64_t>& times,
                       const std::vector<std::int64_t>& length) {
    // Best effort: a history that cannot be written costs a longer ban later,
    // never this one. One rewrite for the whole batch.
    if (!past_bans || fresh.empty()) return;
    for (std::size_t i = 0; i < fresh.size(); ++i) past_bans->add(fresh[i].address, times[i], length[i]);
    past_bans->commit(*std::min_element(times.begin(), times.end()));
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

std::int64_t sentrel::seconds_left(const _ban& b) const {
    // Clamped with care: a store line may carry any 64-bit time.
    const std::int64_t t = now();
    const std::int64_t at = b.banned_at;
    const std::int64_t length = length_of(b);
    if (at <= t - length) return 1;
    if (at <= t) return std::max<std::int64_t>(1, length - (t - at));
    return at - t > INT64_MAX - length ? INT64_MAX : length + (at - t);
}

void sentrel::load_db() {
    std::int64_t lifted_bytes = 0;
    bans = store->load(&lifted_bytes);
    // Indexed once the count is known: one table, no rehash while loading.
    banned.reserve(bans.size());
    addresses->reserve(bans.size());
    for (const auto& b : bans) {
        if (++banned[b.address] == 1) index_entry(b.address);
    }
    // Appends go after the last line feed: a store not written as the list
    // would be (no final line feed, lines read loosely) is rewritten first.
    std::uintmax_t formatted = 0;
    char digits[24];
    for (const auto& b : bans) {
        auto* const end = std::to_chars(digits, digits + sizeof digits, b.banned_at).ptr;
        formatted += b.address.size() + 2 + static_cast<std::uintmax_t>(end - digits);
    }
    struct stat st;
    const std::uintmax_t size =
        ::stat(store->path().c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    char last = '\n';
    if (formatted != 0 && size != 0) {
        const int fd = ::open(store->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            if (::pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1) last = '\n';
            ::close(fd);
        }
    }
    store_behind = formatted + static_cast<std::uintmax_t>(lifted_bytes) != size || last != '\n';
}

void sentrel::fold_lifts() {
    // The lifts recorded beside the store are read at every start: past a
    // bound the store is rewritten without them, off any caller's path. The
    // count, the store and the list are the token holder's; the list is read
    // with the token alone, as ensure_firewall reads it, so lookups go on.
    {
        token_hold token(*this);
        if (store->lift_records() >= detail::lift_fold_bound) store_behind = !update_db();
    }
}

void sentrel::work() {
    while (running) {
        resting = true;
        if (running) sleep_if(60, resting);
        ensure_firewall();
        expire_bans();
        fold_lifts();
        expire_failures();
    }
}

void sentrel::ensure_firewall() {
    // With the token: the list cannot change meanwhile (so it is read without
    // ban_lock, and lookups go on), and the repair does not interleave with a
    // batch.
    token_hold token(*this);
    if (fw->intact()) return;
    std::vector<detail::ban_request> in_force;
    in_force.reserve(bans.size());
    for (const auto& b : bans) in_force.push_back(detail::ban_request{b.address, seconds_left(b)});
    fw->ensure(in_force);
}

void sentrel::expire_bans() {
    // One command per batch_limit() addresses; the token is given back between
    // commands, so waiting bans go in between.
    std::vector<std::string> expired;
    {
        std::lock_guard<std::mutex> guard(ban_lock);
        std::unordered_map<std::string, bool> seen;
        for (const auto& b : bans) {
            if (reached(b.banned_at, length_of(b)) && seen.emplace(b.address, true).second) {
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
        event_list events;
        {
            token_hold token(*this);
            unban(chunk, event::reason::expiry, events);
        }
        emit(events);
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
