/*
 * Produces test addresses and store files, and takes slow registry destruction out of the timed
 * code. Every file goes into one temporary directory made on first use, and write_store() fills it
 * with lines built from address(), so an absent_address() never matches one. Registries passed to
 * retire() wait in a shared, locked list until destroy_retired() empties it. clean_up() destroys
 * them first and then deletes the directory.
 */
#include "support.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace bench_support {

namespace {

std::mutex retired_lock;
std::vector<std::unique_ptr<orvane::sentrel>> retired;

const std::string& scratch_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("SENTREL_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/sentrel-bench.XXXXXX";
        // mkdtemp overwrites the X's of its argument in place, so it needs the string's own
        // writable buffer.
        if (::mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("cannot create " + tmpl);
        return tmpl;
    }();
    return dir;
}

std::string dotted(unsigned first, std::size_t second, std::size_t i) {
    return std::to_string(first) + "." + std::to_string(second) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

}  // namespace

std::string address(std::size_t i) {
    return dotted(10, (i >> 16) & 255, i);
}

std::string absent_address(std::size_t i) {
    return dotted(172, 16 + ((i >> 16) & 15), i);
}

std::string scratch(const std::string& name) {
    return scratch_dir() + "/" + name;
}

std::string write_store(std::size_t lines, const std::string& name) {
    const std::string path = scratch(name);
    std::ofstream out(path, std::ios::trunc);
    const std::string at = "-" + std::to_string(std::time(nullptr)) + "\n";
    for (std::size_t i = 0; i < lines; ++i) out << address(i) << at;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    return path;
}

void retire(std::unique_ptr<orvane::sentrel> r) {
    std::lock_guard<std::mutex> guard(retired_lock);
    retired.push_back(std::move(r));
}

void destroy_retired() {
    std::vector<std::unique_ptr<orvane::sentrel>> doomed;
    {
        std::lock_guard<std::mutex> guard(retired_lock);
        // Taking the list under the lock lets the slow waiting below happen without it.
        doomed.swap(retired);
    }
    std::vector<std::future<void>> done;
    for (auto& r : doomed)
        done.push_back(std::async(std::launch::async, [p = std::move(r)]() mutable { p.reset(); }));
    for (auto& d : done) d.wait();
}

void clean_up() {
    destroy_retired();
    const std::string cmd = "rm -rf '" + scratch_dir() + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

}  // namespace bench_support
