// libkarst benchmarks.
//
// BM_MergedRead reads a tree of files as one merged stream (mfopen, mfread
// to the end into a 1 MiB buffer, mfclose).  The tree is the folder named
// by KARST_BENCH_TREE, or else one of 20,000 files of 4 KiB in 100 folders
// made in a temporary folder for this run.
//
// The comparisons interleave their two sides and print min/median/max and
// the ratio beside its target:
//   walk + merged read      vs  tar cf - DIR > /dev/null   target >= 1.0
//   merged read (list made) vs  tar cf - DIR > /dev/null   for reference
//   merged read (list made) vs  a bare open/read/close loop over the same
//                               list on one thread          target >= 2.0
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "interleaved_compare.h"
#include "karst.h"

namespace {

mfile_item make_item(const std::string &local, const std::string &name, uint64_t size)
{
    mfile_item it;
    std::memset(&it, 0, sizeof it);
    std::snprintf(it.local_path, sizeof it.local_path, "%s", local.c_str());
    std::snprintf(it.name, sizeof it.name, "%s", name.c_str());
    it.size = size;
    it.attr = 0644;
    return it;
}

struct Found {
    std::string rel;
    uint64_t size;
};

void walk_folder(const std::string &root, const std::string &rel, std::vector<Found> &out)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> folders;
    for (const auto &n : names) {
        struct stat st;
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (S_ISDIR(st.st_mode))
            folders.push_back(std::move(r));
        else if (S_ISREG(st.st_mode))
            out.push_back({std::move(r), static_cast<uint64_t>(st.st_size)});
    }
    closedir(d);
    for (const auto &f : folders)
        walk_folder(root, f, out);
}

// Every regular file below root, in name order, as the client lists a
// chosen folder: one directory read and one stat relative to it per entry;
// the member records (1 KiB each) are made once at the end.
void walk(const std::string &root, const std::string &rel, std::vector<mfile_item> &out)
{
    std::vector<Found> found;
    walk_folder(root, rel, found);
    out.reserve(out.size() + found.size());
    for (const Found &f : found)
        out.push_back(make_item(root + "/" + f.rel, f.rel, f.size));
}

// The generated tree, removed when the program ends.
struct OwnTree {
    std::string root;
    OwnTree()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/karst-bench-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        root = buf.data();
        std::string block(4096, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + i % 26);
        for (int d = 0; d < 100; ++d) {
            std::string dir = root + "/d" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 200; ++f) {
                FILE *fp = std::fopen((dir + "/f" + std::to_string(f)).c_str(), "wb");
                if (!fp || std::fwrite(block.data(), 1, block.size(), fp) != block.size())
                    throw std::runtime_error("cannot write the tree");
                std::fclose(fp);
            }
        }
    }
    ~OwnTree()
    {
        nftw(root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
};

const std::string &tree_root()
{
    static const std::string root = [] {
        const char *given = std::getenv("KARST_BENCH_TREE");
        if (given && *given)
            return std::string(given);
        static OwnTree own;
        return own.root;
    }();
    return root;
}

const std::vector<mfile_item> &tree_items()
{
    static std::vector<mfile_item> items = [] {
        std::vector<mfile_item> v;
        walk(tree_root(), "", v);
        return v;
    }();
    return items;
}

// The whole stream read to its end; its length, or 0 on a failure.
uint64_t read_merged(const std::vector<mfile_item> &items)
{
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_MERGED;
    info.count = static_cast<uint32_t>(items.size());
    info.items = items.data();
    static std::vector<char> buf(1 << 20);
    mfile *f = mfopen(&info, "rb");
    if (!f)
        return 0;
    uint64_t got = 0;
    int n;
    while ((n = mfread(buf.data(), 1, buf.size(), f)) > 0)
        got += static_cast<uint64_t>(n);
    mfclose(f);
    return n == 0 ? got : 0;
}

// Each member opened, read whole and closed in turn on one thread.
uint64_t bare_loop(const std::vector<mfile_item> &items)
{
    static std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    for (const mfile_item &it : items) {
        const int fd = open(it.local_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            got += static_cast<uint64_t>(n);
        close(fd);
    }
    return got;
}

void BM_MergedRead(benchmark::State &state)
{
    const auto &items = tree_items();
    if (items.empty()) {
        state.SkipWithError("empty tree");
        return;
    }
    const uint64_t total = mfile_get_size(items.data(), static_cast<uint32_t>(items.size()));
    for (auto _ : state) {
        if (read_merged(items) != total) {
            state.SkipWithError("short stream");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}
BENCHMARK(BM_MergedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

vbench::Side tar_side(benchmark::State &state)
{
    // Its output is /dev/null itself, as in `tar cf - DIR > /dev/null`.
    return {"tar cf - DIR > /dev/null", [&state] {
                if (vbench::RunProgram({"tar", "cf", "-", "-C", tree_root(), "."}, "/dev/null") != 0)
                    state.SkipWithError("tar failed");
            }};
}

void BM_WalkAndMergedReadVsTar(benchmark::State &state)
{
    const vbench::Side ours{"walk + merged read", [&state] {
                                std::vector<mfile_item> items;
                                walk(tree_root(), "", items);
                                if (items.empty() || read_merged(items) == 0)
                                    state.SkipWithError("merged read failed");
                            }};
    const vbench::Side tar = tar_side(state);
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(9), ours, tar);
        vbench::Report(state, "the whole program, walk included, vs tar", ours, tar, c, 1.0);
    }
}
BENCHMARK(BM_WalkAndMergedReadVsTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MergedReadVsTar(benchmark::State &state)
{
    const auto &items = tree_items();
    const vbench::Side ours{"merged read (list made)", [&] {
                                if (read_merged(items) == 0)
                                    state.SkipWithError("merged read failed");
                            }};
    const vbench::Side tar = tar_side(state);
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(9), ours, tar);
        vbench::Report(state, "merged read without its walk vs tar (reference only)", ours, tar, c, 1.0);
    }
}
BENCHMARK(BM_MergedReadVsTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MergedReadVsBareLoop(benchmark::State &state)
{
    const auto &items = tree_items();
    const vbench::Side ours{"merged read (list made)", [&] {
                                if (read_merged(items) == 0)
                                    state.SkipWithError("merged read failed");
                            }};
    const vbench::Side bare{"bare open/read/close loop", [&] {
                                if (bare_loop(items) == 0)
                                    state.SkipWithError("bare loop failed");
                            }};
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(9), ours, bare);
        vbench::Report(state, "merged read vs the bare single-thread loop", ours, bare, c, 2.0);
    }
}
BENCHMARK(BM_MergedReadVsBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A full container as the client plans one: 40,000 members.
std::vector<mfile_item> planned_items()
{
    std::vector<mfile_item> items;
    items.reserve(40000);
    for (int i = 0; i < 40000; ++i)
        items.push_back(make_item("/Users/someone/Projects/photos/2019/session-" + std::to_string(i % 97) +
                                      "/IMG_" + std::to_string(i) + ".jpg",
                                  "photos/2019/session-" + std::to_string(i % 97) + "/IMG_" + std::to_string(i) + ".jpg",
                                  static_cast<uint64_t>(1000 + i)));
    return items;
}

// Target: below 5 ms.
void BM_GetSize40000(benchmark::State &state)
{
    const auto items = planned_items();
    for (auto _ : state)
        benchmark::DoNotOptimize(mfile_get_size(items.data(), static_cast<uint32_t>(items.size())));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}
BENCHMARK(BM_GetSize40000)->Unit(benchmark::kMillisecond);

// Opening builds the whole header once.
void BM_OpenHeader40000(benchmark::State &state)
{
    const auto items = planned_items();
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_MERGED;
    info.count = static_cast<uint32_t>(items.size());
    info.items = items.data();
    for (auto _ : state) {
        mfile *f = mfopen(&info, "rb");
        benchmark::DoNotOptimize(f);
        mfclose(f);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}
BENCHMARK(BM_OpenHeader40000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
