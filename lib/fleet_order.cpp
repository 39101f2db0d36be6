/*
 * Orders the operations on an entry by time, then host id, and derives from that order what an
 * incoming one changes. Hosts comparing the same two operations therefore pick the same winner,
 * whichever arrived first. The text form has four fields, and parse_op assigns its output only
 * once all of them are valid.
 */
#include "fleet_order.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace orvane::detail {

namespace {

bool parse_number(const std::string& text, std::int64_t& out) {
    // from_chars would take a minus sign, hence the digit test. It still rejects 19-digit values
    // beyond the int64 range.
    if (text.empty() || text.size() > 19 || text[0] < '0' || text[0] > '9') return false;
    const char* end = text.data() + text.size();
    const auto got = std::from_chars(text.data(), end, out);
    return got.ec == std::errc() && got.ptr == end;
}

bool is_host_id(const std::string& text) {
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

}  // namespace

bool newer(const fleet_op& a, const fleet_op& b) {
    if (a.ms != b.ms) return a.ms > b.ms;
    // Equal time and host make neither newer, so step_for answers keep for a repeated operation.
    return a.host > b.host;
}

fleet_step step_for(const fleet_op* held, const fleet_op& incoming) {
    const bool ban = incoming.what == fleet_op::kind::ban;
    // A lift of an unknown entry is noted, not dropped: once a lift at 900 is held, a ban from 800
    // arriving late is refused.
    if (held == nullptr) return ban ? fleet_step::ban : fleet_step::note;
    if (!newer(incoming, *held)) return fleet_step::keep;
    if (held->what == fleet_op::kind::lift) return ban ? fleet_step::ban : fleet_step::note;
    if (!ban) return fleet_step::lift;
    return incoming.end != held->end ? fleet_step::set_end : fleet_step::note;
}

std::string format_op(const fleet_op& op) {
    const bool ban = op.what == fleet_op::kind::ban;
    return std::string(ban ? "ban " : "lift ") + std::to_string(op.ms) + " " + op.host + " " +
           std::to_string(ban ? op.end : 0);
}

bool parse_op(const std::string& text, fleet_op& op) {
    std::string parts[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const auto space = text.find(' ', at);
        // The first three fields must end at a space and the fourth must not, so three or five
        // fields fail.
        if ((i < 3) != (space != std::string::npos)) return false;
        parts[i] = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
        at = space + 1;
    }
    fleet_op out;
    if (parts[0] == "ban") {
        out.what = fleet_op::kind::ban;
    } else if (parts[0] == "lift") {
        out.what = fleet_op::kind::lift;
    } else {
        return false;
    }
    if (!parse_number(parts[1], out.ms) || !is_host_id(parts[2]) || !parse_number(parts[3], out.end)) {
        return false;
    }
    out.host = parts[2];
    if (out.what == fleet_op::kind::lift) out.end = 0;
    op = std::move(out);
    return true;
}

}  // namespace orvane::detail
