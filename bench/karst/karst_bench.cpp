// libkarst benchmarks.
//
// BM_MergedRead reads a tree of files as one merged stream (mfopen, mfread
// to the end into a 1 MiB buffer, mfclose).  The tree is the folder named
// by KARST_BENCH_TREE, or else one of 20,000 files of 4 KiB in 100 folders
// made in a temporary folder for this run.
//
// The walk is the library's (mfile_list_add_folder), handed to the stream
// without a copy (mfopen_list). The comparisons interleave their two sides
// and print min/median/max and the ratio beside its target:
//   walk                    vs  tar cf - DIR > /dev/null   target >= 1.0
//   walk + merged read      vs  tar cf - DIR > /dev/null   target >= 1.0
//   merged read (list made) vs  tar cf - DIR > /dev/null   for reference
//   merged read (list made) vs  a bare open/read/close loop over the same
//                               list on one thread          target >= 2.0
//   walk + merged read      vs  the same walk + that loop   target >= 2.0
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Every regular file below root in walk order, as a member list made by
// the library's folder walk; null when the walk failed.
mfile_list *walk(const std::string &root)
{
    mfile_list *l = mfile_list_create();
    if (l && mfile_list_add_folder(l, root.c_str(), "") != 0) {
        mfile_list_free(l);
        return nullptr;
    }
    return l;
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

// The walk's members as records, for the reads with the list made beforehand.
const std::vector<mfile_item> &tree_items()
{
    static std::vector<mfile_item> items = [] {
        std::vector<mfile_item> v;
        mfile_list *l = walk(tree_root());
        v.resize(mfile_list_count(l));
        for (uint32_t i = 0; i < v.size(); ++i)
            mfile_list_get(l, i, &v[i]);
        mfile_list_free(l);
        return v;
    }();
    return items;
}

// The whole stream read to its end and closed; its length, or 0 on a failure.
uint64_t read_to_end(mfile *f)
{
    static std::vector<char> buf(1 << 20);
    if (!f)
        return 0;
    uint64_t got = 0;
    int n;
    while ((n = mfread(buf.data(), 1, buf.size(), f)) > 0)
        got += static_cast<uint64_t>(n);
    mfclose(f);
    return n == 0 ? got : 0;
}

uint64_t read_merged(const std::vector<mfile_item> &items)
{
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_MERGED;
    info.count = static_cast<uint32_t>(items.size());
    info.items = items.data();
    return read_to_end(mfopen(&info, "rb"));
}

// The walk handed to the stream as it is, then read.
uint64_t walk_and_read_merged()
{
    mfile_list *l = walk(tree_root());
    return l && mfile_list_count(l) > 0 ? read_to_end(mfopen_list(l)) : (mfile_list_free(l), 0);
}

// Adds the file's bytes to got; false when it cannot be opened or read.
bool read_whole(const char *path, uint64_t &got)
{
    static std::vector<char> buf(1 << 20);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        got += static_cast<uint64_t>(n);
    close(fd);
    return n == 0;
}

// Each member opened, read whole and closed in turn on one thread; the
// bytes read, or 0 on a failure.
uint64_t bare_loop(const std::vector<mfile_item> &items)
{
    uint64_t got = 0;
    for (const mfile_item &it : items)
        if (!read_whole(it.local_path, got))
            return 0;
    return got;
}

// The same walk, then the bare loop over its members.
uint64_t walk_and_bare_loop()
{
    mfile_list *l = walk(tree_root());
    uint64_t got = 0;
    mfile_item it;
    for (uint32_t i = 0; i < mfile_list_count(l); ++i)
        if (mfile_list_get(l, i, &it) != 0 || !read_whole(it.local_path, got)) {
            got = 0;
            break;
        }
    mfile_list_free(l);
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

// Both sides interleaved, reported beside the target.
void compare(benchmark::State &state, const char *what, const vbench::Side &ours, const vbench::Side &theirs,
             double target)
{
    for (auto _ : state) {
        const vbench::Comparison c = vbench::Interleave(vbench::Rounds(9), ours, theirs);
        vbench::Report(state, what, ours, theirs, c, target);
    }
}

vbench::Side list_made_side(benchmark::State &state)
{
    return {"merged read (list made)", [&state] {
                if (read_merged(tree_items()) == 0)
                    state.SkipWithError("merged read failed");
            }};
}

vbench::Side walk_and_read_side(benchmark::State &state)
{
    return {"walk + merged read", [&state] {
                if (walk_and_read_merged() == 0)
                    state.SkipWithError("merged read failed");
            }};
}

void BM_WalkVsTar(benchmark::State &state)
{
    const vbench::Side ours{"walk", [&state] {
                                mfile_list *l = walk(tree_root());
                                if (mfile_list_count(l) == 0)
                                    state.SkipWithError("walk failed");
                                mfile_list_free(l);
                            }};
    const vbench::Side tar = tar_side(state);
    compare(state, "the walk alone vs tar", ours, tar, 1.0);
}
BENCHMARK(BM_WalkVsTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WalkAndMergedReadVsTar(benchmark::State &state)
{
    const vbench::Side ours = walk_and_read_side(state);
    const vbench::Side tar = tar_side(state);
    compare(state, "the whole program, walk included, vs tar", ours, tar, 1.0);
}
BENCHMARK(BM_WalkAndMergedReadVsTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MergedReadVsTar(benchmark::State &state)
{
    const vbench::Side ours = list_made_side(state);
    const vbench::Side tar = tar_side(state);
    compare(state, "merged read without its walk vs tar (reference only)", ours, tar, 1.0);
}
BENCHMARK(BM_MergedReadVsTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MergedReadVsBareLoop(benchmark::State &state)
{
    const auto &items = tree_items();
    const vbench::Side ours = list_made_side(state);
    const vbench::Side bare{"bare open/read/close loop", [&] {
                                if (bare_loop(items) == 0)
                                    state.SkipWithError("bare loop failed");
                            }};
    compare(state, "merged read vs the bare single-thread loop", ours, bare, 2.0);
}
BENCHMARK(BM_MergedReadVsBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WalkAndMergedReadVsWalkAndBareLoop(benchmark::State &state)
{
    const vbench::Side ours = walk_and_read_side(state);
    const vbench::Side bare{"walk + bare loop", [&] {
                                if (walk_and_bare_loop() == 0)
                                    state.SkipWithError("bare loop failed");
                            }};
    compare(state, "the whole program vs the same walk and the bare loop", ours, bare, 2.0);
}
BENCHMARK(BM_WalkAndMergedReadVsWalkAndBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
