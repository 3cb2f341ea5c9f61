#ifndef KAVRO_BENCH_RATIO_REPORTER_H
#define KAVRO_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Prints the runs as usual and, at the end, the ratio of one benchmark's time per iteration to
// a baseline's measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string measured, std::string baseline, std::string label)
        : measured_name_(std::move(measured)), baseline_name_(std::move(baseline)),
          label_(std::move(label))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            if (run.benchmark_name().find(measured_name_) == 0)
                measured_ = run.GetAdjustedRealTime();
            else if (run.benchmark_name().find(baseline_name_) == 0)
                baseline_ = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (measured_ > 0 && baseline_ > 0)
            std::printf("%s: %.2f\n", label_.c_str(), measured_ / baseline_);
    }

private:
    std::string measured_name_, baseline_name_, label_;
    double measured_ = 0, baseline_ = 0;
};

#endif
