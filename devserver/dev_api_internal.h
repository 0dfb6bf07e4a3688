// Internals shared by the REST endpoints (dev_api_*.cpp): JSON answers,
// the statement wrapper, the package access checks, the reading of
// requests, and the handlers by resource.
#ifndef VELBROOK_DEVSERVER_DEV_API_INTERNAL_H
#define VELBROOK_DEVSERVER_DEV_API_INTERNAL_H

#include "dev_internal.h"
#include "dev_server.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

namespace velbrook::devserver::api {

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

Reply jsonReply(cJSON *j);
// {"errno":0,"errmsg":"ok"}
Reply okReply();

// A store failure escapes as this and becomes a kErrStore answer.
struct StoreFailure {};

class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw StoreFailure{};
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    Stmt &bind(int i, const std::string &v)
    {
        sqlite3_bind_text(st_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bind(int i, sqlite3_int64 v)
    {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    // true for a row, false when done.
    bool step()
    {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreFailure{};
    }
    std::string text(int col)
    {
        const unsigned char *t = sqlite3_column_text(st_, col);
        return t ? std::string(reinterpret_cast<const char *>(t), sqlite3_column_bytes(st_, col)) : std::string();
    }
    sqlite3_int64 num(int col) { return sqlite3_column_int64(st_, col); }

private:
    sqlite3_stmt *st_ = nullptr;
};

enum class Op { Upload, Download };

struct PackageRow {
    std::string id, projectId, projectName, title, notes, sender;
    sqlite3_int64 createAt = 0, size = 0, filesNum = 0, filesNumFile = 0, deleted = 0, disabled = 0;
    bool unavailable() const { return deleted != 0 || disabled != 0; }
};

bool loadPackage(sqlite3 *db, const std::string &id, PackageRow *p);
// Upload: the sender sees its package; download: its receivers do.
bool mayAccess(sqlite3 *db, const PackageRow &p, const std::string &userId, Op op);

bool parseOp(const std::string &text, Op *op);
// A decimal in [lo, hi]; absent gives def.
bool queryInt(const std::map<std::string, std::string> &q, const char *key, long def, long lo, long hi, long *out);
Json parseBody(const ApiRequest &req);
Reply badBody(const char *what);
const char *stringMember(cJSON *obj, const char *key);

struct Context {
    sqlite3 *db;
    const ApiRequest &req;
    std::string userId;
};

Reply opFromQuery(const Context &c, Op *op);
// Finds the package and checks the user may see it for op. status 0: fine.
Reply visiblePackage(const Context &c, const std::string &id, Op op, PackageRow *p);

// The handlers, by resource. Session (dev_api_session.cpp):
Reply activeApp(const Context &c);
// Packages (dev_api_packages.cpp):
Reply getPackage(const Context &c, const std::string &id);
Reply resetTransfer(const Context &c, const std::string &id);
// All named packages are the user's and get deleted, or none is.
Reply deletePackages(const Context &c);
// Files (dev_api_files.cpp):
Reply packageFiles(const Context &c, const std::string &id);
Reply filesBunch(const Context &c);
Reply getFile(const Context &c, const std::string &id);
// Transfer errors (dev_api_transfer_errors.cpp):
Reply transferError(const Context &c);

}  // namespace velbrook::devserver::api

#endif
