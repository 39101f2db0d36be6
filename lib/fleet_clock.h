// Internal: how far the server's clock is from this host's, so that the
// instants a fleet shares (expiries, lift times, cut-offs) are written on the
// server's clock and read back on the host's.
//
// Each measurement is one `TIME` of the server, asked at `sent` and answered
// at `received` on the host's clock: the server read its clock somewhere in
// between, so the offset (server minus host) lies within half the round trip
// of the one taken halfway. An offset is put in use only when a measurement
// agrees with the one before it (their ranges overlap): a host clock that
// does not keep the server's pace (a sped-up clock) gives none, and the
// conversions then leave instants as they are.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {
namespace detail {

class fleet_clock {
public:
    // One measurement, all in microseconds since the epoch (the server's
    // clock, then the host's before and after). True when the offset in use
    // has moved more than `notable_ms` from the one last said (starting from
    // none): say it now. From one thread at a time.
    bool measured(std::int64_t server_us, std::int64_t sent_host_us, std::int64_t received_host_us);

    // The offset in use, server minus host (0 until one is measured).
    std::int64_t offset_ms() const;

    // An instant of the host's clock on the server's, and back; in
    // milliseconds or in seconds since the epoch. Saturated at the ends of
    // the range. From any thread.
    std::int64_t to_server_ms(std::int64_t host_ms) const;
    std::int64_t to_host_ms(std::int64_t server_ms) const;
    std::int64_t to_server_s(std::int64_t host_s) const;
    std::int64_t to_host_s(std::int64_t server_s) const;

    // The host's clock (the one the registry keeps its bans by), in
    // microseconds since the epoch.
    static std::int64_t host_us();

    // An offset above this is said on standard error, and again when it
    // moves by more than this.
    static constexpr std::int64_t notable_ms = 30000;

private:
    std::atomic<std::int64_t> offset_us{0};
    // The measurement before, as a range of offsets (measured() alone).
    bool have_last = false;
    std::int64_t last_low = 0;
    std::int64_t last_high = 0;
    int disagreements = 0;  // measurements in a row that did not agree
    std::int64_t said_us = 0;
};

}  // namespace detail
}  // namespace orvane
