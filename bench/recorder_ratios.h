// A console reporter that also keeps every benchmark's time per iteration, so that a benchmark
// program can print ratios between benchmarks of the same run (a figure against its baseline).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text (no colours): the output is meant to be kept and compared.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                seconds_[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration of the named benchmark; 0 when it did not run.
    double Seconds(const std::string& name) const
    {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second;
    }

    // Prints numerator / denominator and whether it meets the limit (ratio <= limit, or
    // ratio >= limit when atLeast).
    void PrintRatio(const char* what, const std::string& numerator, const std::string& denominator,
                    double limit, bool atLeast = false) const
    {
        const double n = Seconds(numerator);
        const double d = Seconds(denominator);
        if (n <= 0 || d <= 0) {
            std::printf("%-58s (not measured)\n", what);
            return;
        }
        const double ratio = n / d;
        const bool met = atLeast ? ratio >= limit : ratio <= limit;
        std::printf("%-58s %10.5f  (%s %.3g: %s)\n", what, ratio, atLeast ? ">=" : "<=", limit,
                    met ? "met" : "NOT met");
    }

    // Prints numerator / denominator as a plain figure.
    void PrintFigure(const char* what, const std::string& numerator,
                     const std::string& denominator) const
    {
        const double n = Seconds(numerator);
        const double d = Seconds(denominator);
        if (n <= 0 || d <= 0) {
            std::printf("%-58s (not measured)\n", what);
            return;
        }
        std::printf("%-58s %10.5f\n", what, n / d);
    }

private:
    std::map<std::string, double> seconds_;
};
