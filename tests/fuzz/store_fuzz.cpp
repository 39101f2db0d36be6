// Arbitrary bytes as a store file. A time that is not a number or does not
// fit is the loader's documented refusal; anything else must load, and what
// loads must be written back and read again to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store.h"

namespace {

using orvane::_ban;

bool read(const std::string& text, std::vector<_ban>& out) {
    std::istringstream in(text);
    try {
        orvane::detail::read_store(in, [&](const std::string& address, std::int64_t at) {
            out.push_back(_ban{address, at});
        });
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    return true;
}

bool same(const std::vector<_ban>& a, const std::vector<_ban>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].address != b[i].address || a[i].banned_at != b[i].banned_at) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<_ban> loaded;
    if (!read(text, loaded)) return 0;

    // One entry per finished line: a last line without its line feed is a
    // write still in flight, and ignored.
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (loaded.size() != lines) std::abort();

    for (const auto& b : loaded) {
        if (b.address.find('-') != std::string::npos || b.address.find('\n') != std::string::npos) {
            std::abort();
        }
    }

    const std::string written = orvane::detail::format_store(loaded);
    if (!written.empty() && written.back() != '\n') std::abort();
    std::vector<_ban> again;
    if (!read(written, again) || !same(loaded, again)) std::abort();
    if (orvane::detail::format_store(again) != written) std::abort();
    return 0;
}
