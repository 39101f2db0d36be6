// Runs the benchmarks (Google Benchmark's usual flags apply), then prints one
// table: each figure of the library beside its baseline, their ratio and the
// target it is held to.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Zero in rate or bytes stands for a counter the run did not carry, which is why print_table tests
// both rates before it prints them.
struct figure {
    double ns = 0;     // real time per iteration
    double rate = 0;   // items per second over all threads, when counted
    double bytes = 0;  // heap bytes per record, when counted
};

// Keeps each benchmark's figure, the median when repetitions are asked for.
class table_reporter : public benchmark::ConsoleReporter {
public:
    // The key is the benchmark's name plus a thread suffix, spelled exactly as in the lib and base
    // fields of row, since print_table finds figures by that text alone.
    std::map<std::string, figure> figures;
    // One errored run is enough to set this, and main turns it into exit status 1.
    bool failed = false;

    // The library calls this again for each group of results, so figures builds up over the whole
    // run and is complete only once RunSpecifiedBenchmarks returns.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // An errored run has no timing worth keeping. It stores no figure, so a row that
            // depends on it can drop out of the table.
            if (run.error_occurred) {
                failed = true;
                continue;
            }
            // Single repetitions pass this test too and are stored. The aggregates are reported
            // after them under the same function name, so the median overwrites what they left.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string key = run.run_name.function_name;
            // A run on 4 threads of "fail" is stored as "fail/threads:4", while a run on one
            // thread keeps the bare name.
            if (run.threads > 1) key += "/threads:" + std::to_string(run.threads);
            figure f;
            // The time comes in the run's own unit and the multiplier is that unit's count per
            // second: 2.5 us gives 2.5 / 1e6 * 1e9 = 2500 ns.
            f.ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) f.rate = items->second.value;
            const auto bytes = run.counters.find("bytes_per_record");
            if (bytes != run.counters.end()) f.bytes = bytes->second.value;
            figures[key] = f;
        }
    }
};

// The base need not be a rival: growth rows set the library against itself at a smaller size, so
// construct/100000 over construct/10000 may reach 12 for ten times the lines.
struct row {
    const char* label;
    std::string lib, base;  // benchmark names; the ratio is lib / base
    double limit;           // 0: no target, the figures are reported
};

// Each unit is kept up to 10,000 of it, so 9,000 prints as "9000 ns", 25,000 as "25.0 us" and
// 15,000,000 as "15.0 ms".
std::string duration(double ns) {
    char buf[32];
    if (ns < 1e4) {
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    } else if (ns < 1e7) {
        std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
    }
    return buf;
}

void print_table(const std::map<std::string, figure>& f) {
    const std::vector<row> rows = {
        {"is_banned hit, 1k bans", "is_banned/hit/1000", "unordered_set/hit/1000", 0},
        {"is_banned hit, 10k bans", "is_banned/hit/10000", "unordered_set/hit/10000", 0},
        {"is_banned hit, 100k bans", "is_banned/hit/100000", "unordered_set/hit/100000", 3},
        {"is_banned miss, 1k bans", "is_banned/miss/1000", "unordered_set/miss/1000", 0},
        {"is_banned miss, 10k bans", "is_banned/miss/10000", "unordered_set/miss/10000", 0},
        {"is_banned miss, 100k bans", "is_banned/miss/100000", "unordered_set/miss/100000", 3},
        {"fail, 1 thread", "fail", "locked_map", 0},
        {"fail, 4 threads", "fail/threads:4", "locked_map/threads:4", 0},
        {"fail, 16 threads", "fail/threads:16", "locked_map/threads:16", 0},
        {"construct over 10k lines", "construct/10000", "read_lines/10000", 0},
        {"construct over 100k lines", "construct/100000", "read_lines/100000", 10},
        {"construct growth 10k -> 100k", "construct/100000", "construct/10000", 12},
        {"read growth 10k -> 100k", "read_lines/100000", "read_lines/10000", 0},
        {"ban, 0 bans", "ban/0", "bare_command", 1.2},
        {"ban, 1k bans", "ban/1000", "bare_command", 0},
        {"ban, 10k bans", "ban/10000", "bare_command", 1.5},
        {"ban, 100k bans", "ban/100000", "bare_command", 0},
        {"ban growth 0 -> 100k", "ban/100000", "ban/0", 1.5},
        {"ban in-process, 0 bans", "ban_in_process/0", "append_line", 0},
        {"ban in-process, 1k bans", "ban_in_process/1000", "append_line", 0},
        {"ban in-process, 10k bans", "ban_in_process/10000", "append_line", 0},
        {"ban in-process, 100k bans", "ban_in_process/100000", "append_line", 0},
        {"in-process growth 0 -> 100k", "ban_in_process/100000", "ban_in_process/0", 1.5},
        {"store rewrite, 0 bans", "rewrite/0", "plain_write/0", 0},
        {"store rewrite, 10k bans", "rewrite/10000", "plain_write/10000", 0},
        {"store rewrite, 100k bans", "rewrite/100000", "plain_write/100000", 0},
    };
    std::printf("\n%-30s %12s %12s %8s %8s  %s\n", "case", "sentrel", "baseline", "ratio", "target",
                "verdict");
    for (const auto& r : rows) {
        const auto lib = f.find(r.lib), base = f.find(r.base);
        // A misspelt name in rows also ends here, with no message.
        if (lib == f.end() || base == f.end()) continue;  // filtered out
        const double ratio = lib->second.ns / base->second.ns;
        char target[16] = "-";
        if (r.limit > 0) std::snprintf(target, sizeof target, "<= %.1f", r.limit);
        // The unrounded ratio is compared, so 1.204 against a limit of 1.2 prints as 1.20x and
        // still reads "NOT met". The verdict does not change the exit status.
        const char* verdict = r.limit == 0 ? "reported" : ratio <= r.limit ? "met" : "NOT met";
        std::printf("%-30s %12s %12s %7.2fx %8s  %s", r.label, duration(lib->second.ns).c_str(),
                    duration(base->second.ns).c_str(), ratio, target, verdict);
        if (lib->second.rate > 0 && base->second.rate > 0) {
            std::printf("  (%.2f vs %.2f M calls/s)", lib->second.rate / 1e6, base->second.rate / 1e6);
        }
        std::printf("\n");
    }
    // These have a size but no baseline, so they stay outside rows.
    for (const char* name : {"failure_records/v4", "failure_records/v6"}) {
        const auto rec = f.find(name);
        if (rec != f.end())
            std::printf("%-30s %9.0f bytes of heap per failure record\n", name, rec->second.bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The fake firewall answers every `sudo` the benchmarks run.
    const char* path = std::getenv("PATH");
    // Putting the directory first makes its commands win the search, and this must happen before
    // the benchmarks start any process, which inherits the environment.
    setenv("PATH", (std::string(SENTREL_BENCH_FAKE_BIN ":") + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // Initialize removes the flags it knows from argv, so whatever remains is an unknown argument
    // and stops the program before anything is timed.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The raw figures go to standard error, the table alone to standard output.
    table_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench_support::clean_up();
    print_table(reporter.figures);
    return reporter.failed ? 1 : 0;
}
