// Store access, the users/projects file and small file-system helpers.
#include "dev_internal.h"
#include "dev_server.h"

#include <hk_store.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velbrook::devserver {

// Opens and fills the store, decodes percent escapes and makes or removes directory trees.
// Store::open closes what was open before, so it can be called again, and sets dir only on
// success; close resets db to null, which makes a second close do nothing. loadConfig opens a
// Store of its own and writes each entry through storePutUser or storePutProject. Those two take
// the store's mutex themselves, so a caller must not hold it.
bool Store::open(const std::string &serverDir, std::string *error)
{
    close();
    if (hks_open(serverDir.c_str(), &db) != 0) {
        if (error)
            *error = "cannot open the store in " + serverDir;
        return false;
    }
    dir = serverDir;
    return true;
}

void Store::close()
{
    if (db)
        hks_close(db);
    db = nullptr;
}

bool storePutUser(Store &s, const std::string &userId, const std::string &account, const std::string &token,
                  std::string *error)
{
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.db || hks_put_user(s.db, userId.c_str(), account.c_str(), token.c_str()) != 0) {
        if (error)
            *error = "cannot add user \"" + userId + "\" (user id must be 1..127 printable characters, token non-empty)";
        return false;
    }
    return true;
}

bool storePutProject(Store &s, const std::string &id, const std::string &name, std::string *error)
{
    std::lock_guard<std::mutex> lock(s.mu);
    sqlite3_stmt *st = nullptr;
    // The && chain leaves st null when the store is closed or the id is invalid, and
    // sqlite3_finalize below does nothing on null. An existing project with this id is replaced.
    bool ok = s.db && hks_valid_id(id.c_str())
              && sqlite3_prepare_v2(s.db, "INSERT OR REPLACE INTO projects(id, name) VALUES(?, ?)", -1, &st, nullptr)
                     == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (!ok && error)
        *error = "cannot add project \"" + id + "\"";
    return ok;
}

static std::vector<std::string> splitWords(const std::string &line, std::size_t maxWords)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        // The last allowed word takes the rest of the line with the blanks inside it: "p1 Big
        // Film" with maxWords 2 gives "p1" and "Big Film". With 0 this test is never true, so the
        // number of words is unlimited.
        if (words.size() + 1 == maxWords) {
            std::size_t end = line.find_last_not_of(" \t");
            words.push_back(line.substr(i, end + 1 - i));
            break;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

bool loadConfig(const std::string &serverDir, const std::string &file, std::string *error)
{
    std::ifstream in(file);
    if (!in) {
        if (error)
            *error = file + ": cannot read";
        return false;
    }
    Store store;
    if (!store.open(serverDir, error))
        return false;
    // Entries before the first section header count as users.
    enum { Users, Projects } section = Users;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // getline leaves the CR of a CR LF line end; it has to go before the blank test, which
        // knows only spaces and tabs.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line[first] == ';')
            continue;
        std::string where = file + ":" + std::to_string(lineNo) + ": ";
        std::string trimmed = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
        if (trimmed == "[users]") {
            section = Users;
            continue;
        }
        if (trimmed == "[projects]") {
            section = Projects;
            continue;
        }
        if (trimmed.front() == '[') {
            if (error)
                *error = where + "unknown section " + trimmed;
            return false;
        }
        std::string why;
        if (section == Users) {
            // No limit here, so a fourth word makes the size 4 and the line is refused, where a
            // limit of 3 would join it to the token.
            std::vector<std::string> w = splitWords(trimmed, 0);
            if (w.size() != 3) {
                if (error)
                    *error = where + "expected USER_ID ACCOUNT TOKEN";
                return false;
            }
            // Loading stops at the first bad line; entries stored from earlier lines remain.
            if (!storePutUser(store, w[0], w[1], w[2], &why)) {
                if (error)
                    *error = where + why;
                return false;
            }
        } else {
            std::vector<std::string> w = splitWords(trimmed, 2);
            if (w.empty()) {
                if (error)
                    *error = where + "expected PROJECT_ID NAME";
                return false;
            }
            if (!storePutProject(store, w[0], w.size() > 1 ? w[1] : std::string(), &why)) {
                if (error)
                    *error = where + why;
                return false;
            }
        }
    }
    return true;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool percentDecode(const std::string &in, bool plusIsSpace, std::string *out)
{
    out->clear();
    out->reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Two digits must follow: "%4" fails, "%41" gives 4 * 16 + 1 = 65, 'A'. The result is
            // not decoded again, so "%2541" becomes "%41".
            if (i + 2 >= in.size())
                return false;
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        // Tested after decoding, so %00 is caught as well as a raw NUL.
        if (c == '\0')
            return false;
        out->push_back(c);
    }
    return true;
}

bool makeDirs(const std::string &path)
{
    std::string p;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        p = path.substr(0, j);
        // "/a/b" yields "", "/a" and "/a/b"; the empty one is skipped. EEXIST also passes for a
        // plain file, hence the S_ISDIR test at the end.
        if (!p.empty() && mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        i = j + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeTree(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link is unlinked and its target left alone. A
    // path that does not exist counts as removed.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // The call stands before ok so that the remaining entries are still removed after a
        // failure.
        ok = removeTree(path + "/" + e->d_name) && ok;
    }
    closedir(dir);
    return rmdir(path.c_str()) == 0 && ok;
}

}  // namespace velbrook::devserver
