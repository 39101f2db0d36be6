#include "history.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "store.h"

namespace orvane::detail {

history::history(std::string path, std::int64_t base_length, double factor, std::int64_t max_length)
    : path(std::move(path)), base_length(base_length), factor(factor), max_length(max_length) {}

void history::load() {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string entry;
        past p{};
        std::string rest;
        if (!(fields >> entry >> p.at >> p.length) || (fields >> rest) || p.length <= 0) continue;
        entries[entry] = p;
        if (entries.size() >= max_entries) break;
    }
}

std::int64_t history::next_length(const std::string& entry, std::int64_t now) const {
    const auto it = entries.find(entry);
    if (it == entries.end() || now >= it->second.at + it->second.length + max_length) return base_length;
    // In floating point: the product of a long ban and a factor must not wrap.
    const double longer = static_cast<double>(it->second.length) * factor;
    if (longer >= static_cast<double>(max_length)) return max_length;
    return std::max(base_length, static_cast<std::int64_t>(longer));
}

std::int64_t history::length_of(const std::string& entry, std::int64_t at) const {
    const auto it = entries.find(entry);
    return it != entries.end() && it->second.at == at ? it->second.length : 0;
}

bool history::record(const std::string& entry, std::int64_t at, std::int64_t length, std::int64_t now) {
    entries[entry] = past{at, length};
    forget_old(now);
    return save();
}

void history::forget_old(std::int64_t now) {
    for (auto it = entries.begin(); it != entries.end();) {
        it = now >= it->second.at + it->second.length + max_length ? entries.erase(it) : std::next(it);
    }
    while (entries.size() > max_entries) {
        entries.erase(std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.at < b.second.at;
        }));
    }
}

bool history::save() const {
    std::string content;
    for (const auto& [entry, p] : entries) {
        content += entry + ' ' + std::to_string(p.at) + ' ' + std::to_string(p.length) + '\n';
    }
    return replace_store(path, beside(path, ".tmp"), content);
}

}  // namespace orvane::detail
