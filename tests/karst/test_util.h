// Shared helpers of the libkarst tests: a private temporary folder and
// small file utilities.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "karst.h"

namespace karst_test {

class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/karst-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir()
    {
        nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// File access of this thread, and of the threads it starts, checked as the
// user nobody while it lives (root alone passes every permission check).
class AsNobody {
public:
    AsNobody()
    {
        if (geteuid() != 0)
            return;
        syscall(SYS_setfsuid, 65534);
        // Unmapped in a user namespace: the call then changes nothing.
        active_ = syscall(SYS_setfsuid, 65534) == 65534;
        if (!active_)
            syscall(SYS_setfsuid, 0);
    }
    ~AsNobody()
    {
        if (active_)
            syscall(SYS_setfsuid, 0);
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;
    bool checks_permissions() const { return active_ || geteuid() != 0; }

private:
    bool active_ = false;
};

// A member with its texts copied into the fixed fields.
inline mfile_item make_item(const std::string &local, const std::string &name, uint64_t size,
                            int32_t attr = 0644)
{
    mfile_item it;
    std::memset(&it, 0, sizeof it);
    std::strncpy(it.local_path, local.c_str(), sizeof it.local_path - 1);
    std::strncpy(it.name, name.c_str(), sizeof it.name - 1);
    it.size = size;
    it.attr = attr;
    return it;
}

inline mfile *open_merged(const std::vector<mfile_item> &items)
{
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_MERGED;
    info.count = static_cast<uint32_t>(items.size());
    info.items = items.data();
    return mfopen(&info, "rb");
}

// The whole stream, read in chunks of the given size; -1 results throw.
inline std::string read_all(mfile *f, size_t chunk)
{
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        int n = mfread(buf.data(), 1, chunk, f);
        if (n < 0)
            throw std::runtime_error("mfread failed");
        if (n == 0)
            return out;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

// The stream of these members stored as a file, as the receiving side
// stores it (through a plain-file handle).
inline std::string store_container(const std::vector<mfile_item> &items, const std::string &path)
{
    mfile *in = open_merged(items);
    if (!in)
        throw std::runtime_error("mfopen failed");
    const std::string stream = read_all(in, 1000);
    mfclose(in);
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_PLAIN;
    std::snprintf(info.path, sizeof info.path, "%s", path.c_str());
    mfile *out = mfopen(&info, "wb");
    if (!out || mfwrite(stream.data(), 1, stream.size(), out) != static_cast<int>(stream.size()))
        throw std::runtime_error("mfwrite failed");
    mfclose(out);
    return stream;
}

} // namespace karst_test
