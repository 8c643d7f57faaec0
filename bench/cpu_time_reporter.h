// Console reporter that also keeps each benchmark's CPU time per iteration by name (the least of its
// repetitions), so a benchmark's main can print its cost ratio against a peer measured in the same run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class CpuTimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions (and --benchmark_enable_random_interleaving, so that ours and
        // the peer take turns through the machine's slow and fast moments) the fastest run of each.
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                continue;
            }
            const double t = run.GetAdjustedCPUTime();
            auto [it, added] = times.emplace(run.benchmark_name(), t);
            if (!added && t < it->second) {
                it->second = t;
            }
        }
    }
    std::map<std::string, double> times;
};
