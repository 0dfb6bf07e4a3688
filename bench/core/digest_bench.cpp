// Throughput of the file digests, alone and interleaved with md5sum and
// sha1sum on the same file. The file is VELBROOK_DIGEST_FILE when set
// (run-digest-vs-coreutils passes a 1 GiB file), else a 64 MiB file made in
// a temporary folder. Every run digests the whole file.
#include "core/base/digest.h"
#include "interleaved_compare.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The three globals are filled in main before a benchmark runs and only read by the benchmarks.
// This one is the path handed to both the digest functions and the coreutils tools.
std::string g_file;
// Stays empty when the environment names the file. The cleanup in main tests this, so a file
// supplied by the user is not deleted.
std::string g_tempDir;
long long g_size = 0;

// Writes whole blocks of 1 MiB, so a size that is no multiple of that is rounded up; the 64 MiB
// asked for in main takes exactly 64 blocks.
bool MakeFile(long long bytes)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vbdigest-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer and why tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr)
        return false;
    g_tempDir = tmpl;
    g_file = g_tempDir + "/data.bin";
    FILE* f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> block(1 << 20);
    // The fixed seed gives the same bytes in each run. x is not reset between blocks, so the
    // sequence carries on instead of repeating per block, and the unsigned type makes the overflow
    // wrap in a defined way.
    unsigned int x = 12345;
    for (long long done = 0; done < bytes; done += static_cast<long long>(block.size())) {
        for (auto& b : block) {
            x = x * 1103515245u + 12345u;
            // Takes the top byte, because the low bits of a generator modulo a power of two repeat
            // after short periods.
            b = static_cast<unsigned char>(x >> 24);
        }
        std::fwrite(block.data(), 1, block.size(), f);
    }
    // Closing flushes what is still buffered, so an error at that point also counts as failure.
    return std::fclose(f) == 0;
}

void Digest(benchmark::State& state, int (*fn)(const char*, char*, size_t))
{
    char out[128];
    for (auto _ : state) {
        if (fn(g_file.c_str(), out, sizeof out) != 0)
            state.SkipWithError("cannot read the file");
        benchmark::DoNotOptimize(out);
    }
    // Bytes are iterations times file size: 10 iterations over 64 MiB count as 671,088,640 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
}

void BM_file_md5(benchmark::State& state) { Digest(state, file_md5); }
void BM_file_sha1(benchmark::State& state) { Digest(state, file_sha1); }

void VersusCoreutils(benchmark::State& state, int (*fn)(const char*, char*, size_t),
                     const char* tool, const char* what, double target)
{
    char out[128];
    const vbench::Side ours{"file digest", [&] {
        if (fn(g_file.c_str(), out, sizeof out) != 0)
            state.SkipWithError("cannot read the file");
    }};
    const vbench::Side theirs{tool, [&] {
        if (vbench::RunProgram({tool, g_file}) != 0)
            state.SkipWithError("the coreutils tool failed");
    }};
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(5), ours, theirs);
        vbench::Report(state, what, ours, theirs, c, target);
    }
}

void BM_md5_vs_md5sum(benchmark::State& state)
{
    VersusCoreutils(state, file_md5, "md5sum", "MD5 of the whole file vs md5sum", 1.0);
}
void BM_sha1_vs_sha1sum(benchmark::State& state)
{
    VersusCoreutils(state, file_sha1, "sha1sum", "SHA-1 of the whole file vs sha1sum", 0.9);
}

}  // namespace

BENCHMARK(BM_file_md5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_sha1)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration is enough here, since the loop body is itself a full comparison made of several
// rounds.
BENCHMARK(BM_md5_vs_md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_sha1_vs_sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
    // A variable that is set but empty counts as not set.
    if (const char* f = std::getenv("VELBROOK_DIGEST_FILE"); f != nullptr && *f) {
        g_file = f;
    } else if (!MakeFile(64ll << 20)) {
        std::fprintf(stderr, "cannot make the test file\n");
        return 1;
    }
    struct stat st{};
    if (stat(g_file.c_str(), &st) != 0) {
        std::fprintf(stderr, "cannot read %s\n", g_file.c_str());
        return 1;
    }
    g_size = static_cast<long long>(st.st_size);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_tempDir.empty()) {
        // The file goes first because rmdir removes only empty folders.
        unlink(g_file.c_str());
        rmdir(g_tempDir.c_str());
    }
    return 0;
}
