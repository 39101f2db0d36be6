#include "fleet_clock.h"

#include <ctime>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvane::detail {

namespace {

// Two measurements a ping apart may differ by the drift of real clocks
// meanwhile (well under a millisecond a second).
constexpr std::int64_t slack_us = 1000;

std::int64_t plus(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t rounded_div(std::int64_t us, std::int64_t unit) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(us) / static_cast<double>(unit)));
}

}  // namespace

bool fleet_clock::measured(std::int64_t server_us, std::int64_t sent_host_us, std::int64_t received_host_us) {
    if (received_host_us < sent_host_us) return false;  // the host's clock stepped back meanwhile
    const std::int64_t low = server_us - received_host_us;
    const std::int64_t high = server_us - sent_host_us;
    const bool agrees = have_last && low <= last_high + slack_us && high >= last_low - slack_us;
    have_last = true;
    last_low = low;
    last_high = high;
    if (agrees) {
        disagreements = 0;
        offset_us = low + (high - low) / 2;
    } else if (++disagreements >= 2) {
        // Three in a row that each disagree with the one before: the host's
        // clock does not keep the server's pace, and no offset holds.
        offset_us = 0;
    }
    const std::int64_t now = offset_us;
    if (std::llabs(now - said_us) <= notable_ms * 1000) return false;
    said_us = now;
    return true;
}

std::int64_t fleet_clock::offset_ms() const {
    return rounded_div(offset_us, 1000);
}

std::int64_t fleet_clock::to_server_ms(std::int64_t host_ms) const {
    return plus(host_ms, offset_ms());
}

std::int64_t fleet_clock::to_host_ms(std::int64_t server_ms) const {
    return plus(server_ms, -offset_ms());
}

std::int64_t fleet_clock::to_server_s(std::int64_t host_s) const {
    return plus(host_s, rounded_div(offset_us, 1000000));
}

std::int64_t fleet_clock::to_host_s(std::int64_t server_s) const {
    return plus(server_s, -rounded_div(offset_us, 1000000));
}

std::int64_t fleet_clock::host_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace orvane::detail
