/*
 * Times two alternatives in turn, reduces each one's samples to minimum, median and maximum, and
 * judges figures against a target. Interleave gathers the samples; the reporting functions pass a
 * ratio, a single value or a median through Verdict, print to stderr and store numbers in the
 * benchmark state's counters. They return whether the target was met and leave it to the caller to
 * act on that. Rounds and RunProgram are helpers for setting up such runs.
 */
#include "interleaved_compare.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace vbench {

// Takes its own copy because it sorts. No values give a default Spread.
Spread SpreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    // An even count averages the middle two: 1, 2, 4, 9 gives 3, while 1, 2, 9 gives 2.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

namespace {

// The clock is read before after runs, so clean-up is not part of the measured time; after may be
// left empty.
double Timed(const Side& side)
{
    const auto t0 = std::chrono::steady_clock::now();
    side.run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (side.after)
        side.after();
    return s;
}

// Seconds shown in the unit that suits `largest`, so both sides share it.
std::string Show(const Spread& s, double largest)
{
    double scale = 1;
    const char* unit = "s";
    // With 0.25 as the largest value the scale is 1000, and 0.25 s is shown as 250.000 ms.
    if (largest < 1e-3) {
        scale = 1e6;
        unit = "us";
    } else if (largest < 1) {
        scale = 1e3;
        unit = "ms";
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f/%.3f/%.3f %s", s.min * scale, s.median * scale,
                  s.max * scale, unit);
    return buf;
}

// A value equal to the target is met only when higher is better. Against a target of 10, 12 is "20
// % over" when lower is better, and 8 is "missed by 20 %" when higher is better.
std::string Verdict(double value, double target, bool lowerIsBetter, bool& met)
{
    met = lowerIsBetter ? value < target : value >= target;
    char buf[96];
    if (met)
        std::snprintf(buf, sizeof buf, "met");
    else if (lowerIsBetter)
        std::snprintf(buf, sizeof buf, "missed: %.0f %% over", (value / target - 1) * 100);
    else
        std::snprintf(buf, sizeof buf, "missed by %.0f %%", (1 - value / target) * 100);
    return buf;
}

}  // namespace

Comparison Interleave(int rounds, const Side& ours, const Side& theirs)
{
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        // Swapping who goes first each round keeps a steady drift of the machine, or an effect of
        // running second, from falling on one side only. Three rounds run ours, theirs, theirs,
        // ours, ours, theirs.
        if (r % 2 == 0) {
            a.push_back(Timed(ours));
            b.push_back(Timed(theirs));
        } else {
            b.push_back(Timed(theirs));
            a.push_back(Timed(ours));
        }
    }
    return {SpreadOf(a), SpreadOf(b)};
}

bool Report(benchmark::State& state, const std::string& what, const Side& ours, const Side& theirs,
            const Comparison& c, double target)
{
    bool met = false;
    const double ratio = c.ratio();
    const std::string verdict = Verdict(ratio, target, false, met);
    // The slowest sample of both sides picks the unit, so the two printed rows can be compared
    // directly.
    const double largest = std::max(c.ours.max, c.theirs.max);
    std::fprintf(stderr,
                 "%s\n  %-28s min/median/max %s\n  %-28s min/median/max %s\n"
                 "  ratio %.2f (median, speed of %s / %s; target >= %.2f: %s)\n",
                 what.c_str(), ours.name.c_str(), Show(c.ours, largest).c_str(), theirs.name.c_str(),
                 Show(c.theirs, largest).c_str(), ratio, ours.name.c_str(), theirs.name.c_str(), target,
                 verdict.c_str());
    state.counters["ratio"] = ratio;
    state.counters["target"] = target;
    state.counters["ours_median_s"] = c.ours.median;
    state.counters["theirs_median_s"] = c.theirs.median;
    return met;
}

bool ReportFigure(benchmark::State& state, const std::string& what, double value, const char* unit,
                  double target, bool lowerIsBetter)
{
    bool met = false;
    const std::string verdict = Verdict(value, target, lowerIsBetter, met);
    std::fprintf(stderr, "%s: %.3f %s (target %s %.3f %s: %s)\n", what.c_str(), value, unit,
                 lowerIsBetter ? "<" : ">=", target, unit, verdict.c_str());
    // The counter is named after the figure, so one state can hold several figures with different
    // names.
    state.counters[what] = value;
    return met;
}

bool ReportFigure(benchmark::State& state, const std::string& what, const Spread& v, const char* unit,
                  double target, bool lowerIsBetter)
{
    bool met = false;
    const std::string verdict = Verdict(v.median, target, lowerIsBetter, met);
    std::fprintf(stderr, "%s: min/median/max %.3f/%.3f/%.3f %s (target %s %.3f %s: %s)\n", what.c_str(),
                 v.min, v.median, v.max, unit, lowerIsBetter ? "<" : ">=", target, unit, verdict.c_str());
    // These names are fixed, so a second spread reported on the same state replaces the first.
    state.counters["median"] = v.median;
    state.counters["target"] = target;
    return met;
}

int Rounds(int fallback)
{
    const char* v = std::getenv("VELBROOK_BENCH_ROUNDS");
    // atoi gives 0 for text that is no number, so unset, unreadable, zero and negative settings
    // all end in the fallback.
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// Looks the program up in PATH, sends its standard output to the file out, created or emptied
// first, and waits for it to end. argv must hold at least the program name. Returns the exit
// status, or -1 when the spawn failed or a signal ended the program.
int RunProgram(const std::vector<std::string>& argv, const char* out)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vbench
