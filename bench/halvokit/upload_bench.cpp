// Upload throughput of the stand-in through client-like I/O callbacks.
//
// HK_BENCH_FILE: a big file to upload (its size is taken as is).
// HK_BENCH_SMALL_DIR: a folder of small files, sent as one merged container.
// HK_BENCH_WORK: folder on the same disk for the store (default: TMPDIR).
// The big upload runs interleaved with cp of the same file and reports both
// sides and their ratio (target >= 0.95), and, for reference, interleaved
// with a bare loop that reads the file into a buffer and writes it out, the
// two copies every upload through read callbacks makes.
#include "interleaved_compare.h"
#include "support.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace hkt;

namespace {

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One session of a fresh store; uploads a package and waits for its finish.
struct Bench {
    Server server;
    std::unique_ptr<Client> client;
    Bench()
    {
        server.add_user("ub", "bob", "tok-b");
        client = std::make_unique<Client>(server, "tok-b");
        if (client->active != 0)
            throw std::runtime_error("activation failed");
    }
    // Returns the blob, removed by the caller outside the timed part.
    std::string upload(const FileEnt &e)
    {
        std::string pkg = client->package({e}, {"ua"});
        std::string id = server.file_ids(pkg)[0];
        if (HLVC_SendFile(client->h, id.c_str(), 1) != 0 ||
            !client->rec.wait([&](const std::vector<Ev> &v) {
                for (auto &ev : v)
                    if (ev.file == id && (ev.type == HLVC_EVT_UPLOAD_FINISH || ev.type == HLVC_EVT_UPLOAD_STOP ||
                                          ev.type == HLVC_EVT_UPLOAD_STOP_REQUEST))
                        return true;
                return false;
            }, 600000) ||
            client->rec.count(HLVC_EVT_UPLOAD_FINISH, id) != 1)
            throw std::runtime_error("upload failed");
        return server.dir() + "/blobs/" + id;
    }
};

// Writes the reference's copy of the file (path, its size, the copy's path).
using Reference = std::function<void(const char *, int64_t, const std::string &)>;

// The big upload interleaved with a reference that writes a new file on the
// same disk, as the upload writes its blob; both outputs are removed outside
// the timed part.
void CompareBigUpload(benchmark::State &state, const char *what, const char *name, const Reference &reference)
{
    const char *path = env("HK_BENCH_FILE");
    if (!path) {
        state.SkipWithError("HK_BENCH_FILE not set");
        return;
    }
    const int64_t size = file_size(path);
    Bench b;
    const FileEnt e = file_ent(path, "/", size);
    const std::string copy = std::string(path) + ".copy";
    std::string blob;
    const vbench::Side upload{"upload through the stand-in", [&] { blob = b.upload(e); },
                              [&] { remove(blob.c_str()); }};
    const vbench::Side theirs{name, [&] { reference(path, size, copy); }, [&] { remove(copy.c_str()); }};
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(5), upload, theirs);
        vbench::Report(state, what, upload, theirs, c, 0.95);
    }
}

void BM_UploadBigFile(benchmark::State &state)
{
    CompareBigUpload(state, "upload of the big file vs cp", "cp", [](const char *path, int64_t, const std::string &copy) {
        if (vbench::RunProgram({"cp", path, copy}) != 0)
            throw std::runtime_error("cp failed");
    });
}
BENCHMARK(BM_UploadBigFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What an upload through read callbacks cannot avoid: the file read into a
// buffer and written out of it again, in the stand-in's blocks of 128 KiB.
// cp copies once, inside the kernel (copy_file_range).
int64_t copy_loop(const char *from, const std::string &to)
{
    constexpr size_t kBlock = 128u << 10;
    std::unique_ptr<char, void (*)(void *)> buf(static_cast<char *>(std::aligned_alloc(4096, kBlock)), std::free);
    FILE *in = std::fopen(from, "rb");
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int64_t done = 0;
    for (size_t n; buf && in && fd >= 0 && (n = std::fread(buf.get(), 1, kBlock, in)) > 0;) {
        if (pwrite(fd, buf.get(), n, done) != static_cast<ssize_t>(n))
            break;
        done += static_cast<int64_t>(n);
    }
    if (in)
        std::fclose(in);
    if (fd >= 0)
        close(fd);
    return done;
}

void BM_UploadBigFileVsCopyLoop(benchmark::State &state)
{
    CompareBigUpload(state, "upload of the big file vs a bare loop making the same two copies (reference)",
                     "fread/pwrite loop", [](const char *path, int64_t size, const std::string &copy) {
                         if (copy_loop(path, copy) != size)
                             throw std::runtime_error("copy loop failed");
                     });
}
BENCHMARK(BM_UploadBigFileVsCopyLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SmallFilesMerged(benchmark::State &state)
{
    const char *dir = env("HK_BENCH_SMALL_DIR");
    if (!dir) {
        state.SkipWithError("HK_BENCH_SMALL_DIR not set");
        return;
    }
    std::vector<std::string> files;
    if (DIR *d = opendir(dir)) {
        while (dirent *de = readdir(d))
            if (de->d_name[0] != '.')
                files.push_back(std::string(dir) + "/" + de->d_name);
        closedir(d);
    }
    Bench b;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Sizing the members is part of the client's work for a package.
        FileEnt e = container_ent(b.client->io, files, std::string(dir) + "/merged.halvo.append");
        std::string blob = b.upload(e);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        remove(blob.c_str());
        state.ResumeTiming();
    }
    double fps = static_cast<double>(files.size()) * static_cast<double>(state.iterations()) / seconds;
    state.counters["files_per_second"] = fps;
    fprintf(stderr, "small_files_per_second=%.0f ratio_to_10000=%.3f (target >= 1.00)\n", fps, fps / 10000.0);
}
BENCHMARK(BM_SmallFilesMerged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
