// Side-by-side timing for the benchmarks: both sides do the same work,
// their runs alternate (the first side swaps every round, so neither always
// runs on a warmer cache), every run is timed by the wall clock, and the
// report gives min/median/max of each side and the speed ratio beside its
// target.
#ifndef VELBROOK_BENCH_INTERLEAVED_COMPARE_H
#define VELBROOK_BENCH_INTERLEAVED_COMPARE_H

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace vbench {

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread SpreadOf(std::vector<double> values);

struct Side {
    std::string name;
    std::function<void()> run;              // timed
    std::function<void()> after = nullptr;  // untimed clean-up after each run
};

struct Comparison {
    Spread ours, theirs;  // seconds per run
    // Speed of ours relative to theirs on medians (> 1: ours is faster).
    double ratio() const { return ours.median > 0 ? theirs.median / ours.median : 0; }
};

// Runs both sides `rounds` times each, alternating.
Comparison Interleave(int rounds, const Side& ours, const Side& theirs);

// Prints "what: ours min/median/max, theirs min/median/max, ratio R (target
// >= T: met | missed by N %)" and sets the benchmark's counters. Returns
// whether the target is met.
bool Report(benchmark::State& state, const std::string& what, const Side& ours, const Side& theirs,
            const Comparison& c, double target);

// Prints one figure beside its target ("what: V unit (target <op> T: met |
// missed by N %)"); lowerIsBetter picks the direction.
bool ReportFigure(benchmark::State& state, const std::string& what, double value, const char* unit,
                  double target, bool lowerIsBetter);
// The same for many runs, each already in `unit`: min/median/max, judged on
// the median.
bool ReportFigure(benchmark::State& state, const std::string& what, const Spread& values, const char* unit,
                  double target, bool lowerIsBetter);

// Rounds per side: VELBROOK_BENCH_ROUNDS when set, else `fallback`.
int Rounds(int fallback);

// Runs a program (argument vector, no shell) with its standard output on
// `out`; its exit status, or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv, const char* out = "/dev/null");

}  // namespace vbench

#endif
