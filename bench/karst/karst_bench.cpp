// libkarst benchmarks.
//
// BM_MergedRead reads a tree of files as one merged stream (mfopen, mfread
// to the end into a 1 MiB buffer, mfclose).  The tree is the folder named
// by KARST_BENCH_TREE, or else one of 20,000 files of 4 KiB in 100 folders
// made in a temporary folder for this run.
#include <benchmark/benchmark.h>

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

void walk(const std::string &root, const std::string &rel, std::vector<mfile_item> &out)
{
    DIR *d = opendir((root + "/" + rel).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        std::string full = root + "/" + r;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            walk(root, r, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(make_item(full, r, static_cast<uint64_t>(st.st_size)));
    }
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

const std::vector<mfile_item> &tree_items()
{
    static std::vector<mfile_item> items = [] {
        std::vector<mfile_item> v;
        const char *given = std::getenv("KARST_BENCH_TREE");
        if (given && *given) {
            walk(given, "", v);
        } else {
            static OwnTree own;
            walk(own.root, "", v);
        }
        return v;
    }();
    return items;
}

void BM_MergedRead(benchmark::State &state)
{
    const auto &items = tree_items();
    if (items.empty()) {
        state.SkipWithError("empty tree");
        return;
    }
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_MERGED;
    info.count = static_cast<uint32_t>(items.size());
    info.items = items.data();
    static std::vector<char> buf(1 << 20);
    const uint64_t total = mfile_get_size(items.data(), info.count);
    for (auto _ : state) {
        mfile *f = mfopen(&info, "rb");
        uint64_t got = 0;
        int n;
        while ((n = mfread(buf.data(), 1, buf.size(), f)) > 0)
            got += static_cast<uint64_t>(n);
        mfclose(f);
        if (got != total) {
            state.SkipWithError("short stream");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}
BENCHMARK(BM_MergedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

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
