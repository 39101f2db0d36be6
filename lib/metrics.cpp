/*
 * Tallies events, command durations and refused connections in atomic counters and renders them as
 * text on request. count(), observe() and control_refused() only increment, so they can run on
 * several threads at once, while exposition() reads the same counters without stopping them. A
 * scrape is therefore no snapshot: one sample may include an event that another misses.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

namespace orvane::detail {

namespace {

using reason = sentrel::event::reason;

// Relaxed order is enough because each increment is atomic and guards no other data. It promises
// nothing about the order in which a reader sees two different counters.
void add(std::atomic<std::uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t get(const std::atomic<std::uint64_t>& c) {
    return c.load(std::memory_order_relaxed);
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const std::string& name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Shortest text that reads back as the bound, as the format's floats are written.
std::string number(double v) {
    char text[32];
    // %g keeps six significant digits and drops trailing zeros: 0.0025 stays as it is and 1.0
    // becomes 1. A bound with more digits would be rounded in its label.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

void metrics::count(const sentrel::event& e) {
    switch (e.what) {
        case sentrel::event::kind::ban:
            // The index is the only link to the label that exposition() prints, so the two must
            // change together. A ban with any other reason is not counted.
            if (e.why == reason::request) add(bans[0]);
            if (e.why == reason::failures) add(bans[1]);
            if (e.why == reason::fleet) add(bans[2]);
            break;
        case sentrel::event::kind::lift:
            if (e.why == reason::expiry) add(lifts[0]);
            if (e.why == reason::on_demand) add(lifts[1]);
            if (e.why == reason::fleet) add(lifts[2]);
            break;
        case sentrel::event::kind::refused:
            add(refused);
            break;
        case sentrel::event::kind::command_failed:
            add(command_failures);
            break;
    }
}

void metrics::observe(std::chrono::microseconds took) {
    const double seconds = static_cast<double>(took.count()) / 1e6;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // The first bound not below the duration takes it: 3,000 us is 0.003 s, which passes
        // 0.0025 and lands in the 0.005 bucket. Above 10 s no bucket matches, and only the command
        // count and the sum grow.
        if (seconds <= bounds[i]) {
            add(buckets[i]);
            break;
        }
    }
    add(commands);
    // A negative duration adds zero, since the cast to unsigned would turn it into a huge value.
    command_us.fetch_add(static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count()),
                         std::memory_order_relaxed);
}

void metrics::control_refused() {
    add(control_refusals);
}

std::string metrics::exposition(const gauges& now) const {
    std::string out;
    family(out, "sentrel_active_bans", "gauge", "Entries banned now.");
    sample(out, "sentrel_active_bans", now.active_bans);
    family(out, "sentrel_bans_total", "counter", "Bans made since start, by reason.");
    sample(out, "sentrel_bans_total{reason=\"request\"}", get(bans[0]));
    sample(out, "sentrel_bans_total{reason=\"failures\"}", get(bans[1]));
    sample(out, "sentrel_bans_total{reason=\"fleet\"}", get(bans[2]));
    family(out, "sentrel_lifts_total", "counter", "Bans lifted since start, by reason.");
    sample(out, "sentrel_lifts_total{reason=\"expiry\"}", get(lifts[0]));
    sample(out, "sentrel_lifts_total{reason=\"on_demand\"}", get(lifts[1]));
    sample(out, "sentrel_lifts_total{reason=\"fleet\"}", get(lifts[2]));
    family(out, "sentrel_refused_total", "counter", "Bans and failures refused: white-listed or no address.");
    sample(out, "sentrel_refused_total", get(refused));
    family(out, "sentrel_command_failures_total", "counter",
           "Bans and lifts that the firewall did not confirm.");
    sample(out, "sentrel_command_failures_total", get(command_failures));
    family(out, "sentrel_control_refused_total", "counter",
           "Connections to the control socket refused for their peer's credentials.");
    sample(out, "sentrel_control_refused_total", get(control_refusals));
    family(out, "sentrel_failure_records", "gauge", "Addresses with failures counted now.");
    sample(out, "sentrel_failure_records", now.failure_records);
    family(out, "sentrel_fleet_connected", "gauge", "1 while the bans are shared with the fleet.");
    sample(out, "sentrel_fleet_connected", now.fleet_connected ? 1 : 0);
    family(out, "sentrel_command_duration_seconds", "histogram", "How long each firewall command ran.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // The format wants running totals: buckets holding 2, 0, 3 are written as 2, 2, 5.
        cumulative += get(buckets[i]);
        sample(out, "sentrel_command_duration_seconds_bucket{le=\"" + number(bounds[i]) + "\"}", cumulative);
    }
    // Read once: the count and the +Inf bucket must agree in one scrape.
    const std::uint64_t total = std::max(get(commands), cumulative);
    // observe() raises the bucket before the command count, so a scrape between the two could find
    // fewer commands than bucketed ones; the maximum keeps +Inf from falling below the last bound.
    sample(out, "sentrel_command_duration_seconds_bucket{le=\"+Inf\"}", total);
    char sum[48];
    // Six decimals keep whole microseconds: 1,500 is written as 0.001500.
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(get(command_us)) / 1e6);
    out += "sentrel_command_duration_seconds_sum ";
    out += sum;
    out += '\n';
    sample(out, "sentrel_command_duration_seconds_count", total);
    return out;
}

}  // namespace orvane::detail
