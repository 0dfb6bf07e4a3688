// The REST endpoints under "/halvo/api/v1/", answered from the store.
#include "dev_internal.h"
#include "dev_server.h"

#include <hk_store.h>
#include <sqlite3.h>
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace velbrook::devserver {

namespace {

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

std::string printJson(cJSON *j)
{
    char *text = j ? cJSON_PrintUnformatted(j) : nullptr;
    if (!text)
        throw std::bad_alloc();
    std::string out(text);
    cJSON_free(text);
    return out;
}

Reply jsonReply(cJSON *j)
{
    Reply r;
    r.body = printJson(j);
    return r;
}

Reply okReply()
{
    Json j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "errno", 0);
    cJSON_AddStringToObject(j.get(), "errmsg", "ok");
    return jsonReply(j.get());
}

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

bool loadPackage(sqlite3 *db, const std::string &id, PackageRow *p)
{
    if (!hks_valid_id(id.c_str()))
        return false;
    Stmt st(db,
            "SELECT p.id, p.project_id, COALESCE((SELECT name FROM projects WHERE id = p.project_id), p.project_name),"
            " p.title, p.notes, p.create_at, p.size, p.files_num, p.files_num_file, p.sender, p.is_deleted,"
            " p.is_disable FROM packages p WHERE p.id = ?");
    st.bind(1, id);
    if (!st.step())
        return false;
    p->id = st.text(0);
    p->projectId = st.text(1);
    p->projectName = st.text(2);
    p->title = st.text(3);
    p->notes = st.text(4);
    p->createAt = st.num(5);
    p->size = st.num(6);
    p->filesNum = st.num(7);
    p->filesNumFile = st.num(8);
    p->sender = st.text(9);
    p->deleted = st.num(10);
    p->disabled = st.num(11);
    return true;
}

bool isReceiver(sqlite3 *db, const std::string &packageId, const std::string &userId)
{
    Stmt st(db, "SELECT 1 FROM receivers WHERE package_id = ? AND user_id = ?");
    st.bind(1, packageId).bind(2, userId);
    return st.step();
}

// Upload: the sender sees its package; download: its receivers do.
bool mayAccess(sqlite3 *db, const PackageRow &p, const std::string &userId, Op op)
{
    return op == Op::Upload ? p.sender == userId : isReceiver(db, p.id, userId);
}

cJSON *packageJson(const PackageRow &p)
{
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "id", p.id.c_str());
    cJSON_AddStringToObject(j, "project_id", p.projectId.c_str());
    cJSON_AddStringToObject(j, "project_name", p.projectName.c_str());
    cJSON_AddStringToObject(j, "title", p.title.c_str());
    cJSON_AddStringToObject(j, "notes", p.notes.c_str());
    cJSON_AddNumberToObject(j, "create_at", static_cast<double>(p.createAt));
    cJSON_AddNumberToObject(j, "size", static_cast<double>(p.size));
    cJSON_AddNumberToObject(j, "files_num", static_cast<double>(p.filesNum));
    cJSON_AddNumberToObject(j, "files_num_file", static_cast<double>(p.filesNumFile));
    cJSON_AddNumberToObject(j, "is_deleted", p.deleted ? 1 : 0);
    cJSON_AddNumberToObject(j, "is_disable", p.disabled ? 1 : 0);
    return j;
}

const char kFileColumns[] =
    "SELECT id, composition, name, type, mode, size, path, abs_path, digest_method, digest, encryption_type,"
    " encryption_block_size, package_id, project_id FROM files ";

cJSON *fileJson(Stmt &st)
{
    cJSON *j = cJSON_CreateObject();
    static const char *const keys[] = {"id", "composition", "name", "type", "mode", "size", "path", "abs_path",
                                       "digest_method", "digest", "encryption_type", "encryption_block_size",
                                       "package_id", "project_id"};
    static const bool isText[] = {true, false, true, false, false, false, true, true,
                                  false, true, false, false, true, true};
    for (int i = 0; i < 14; ++i) {
        if (isText[i])
            cJSON_AddStringToObject(j, keys[i], st.text(i).c_str());
        else
            cJSON_AddNumberToObject(j, keys[i], static_cast<double>(st.num(i)));
    }
    return j;
}

bool parseOp(const std::string &text, Op *op)
{
    if (text == "upload")
        *op = Op::Upload;
    else if (text == "download")
        *op = Op::Download;
    else
        return false;
    return true;
}

// A decimal in [lo, hi]; absent gives def.
bool queryInt(const std::map<std::string, std::string> &q, const char *key, long def, long lo, long hi, long *out)
{
    auto it = q.find(key);
    if (it == q.end()) {
        *out = def;
        return true;
    }
    const std::string &s = it->second;
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

Json parseBody(const ApiRequest &req)
{
    if (!req.body || req.body->empty())
        return nullptr;
    return Json(cJSON_ParseWithLength(req.body->data(), req.body->size()));
}

Reply badBody(const char *what)
{
    return errorReply(400, kErrBadRequest, std::string("request body: ") + what);
}

const char *stringMember(cJSON *obj, const char *key)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

struct Context {
    sqlite3 *db;
    const ApiRequest &req;
    std::string userId;
};

Reply opFromQuery(const Context &c, Op *op)
{
    auto it = c.req.query.find("op");
    if (it == c.req.query.end() || !parseOp(it->second, op))
        return errorReply(400, kErrBadParameter, "op must be upload or download");
    return Reply{0, {}, {}, {}};
}

// Finds the package and checks the user may see it for op. status 0: fine.
Reply visiblePackage(const Context &c, const std::string &id, Op op, PackageRow *p)
{
    if (!loadPackage(c.db, id, p))
        return errorReply(404, kErrNoPackage, "no such package");
    if (!mayAccess(c.db, *p, c.userId, op))
        return errorReply(403, kErrForbidden,
                          op == Op::Upload ? "only the sender may see this package for upload"
                                           : "only a receiver may see this package for download");
    return Reply{0, {}, {}, {}};
}

Reply activeApp(const Context &c)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsObject(body.get()))
        return badBody("a JSON object is expected");
    Stmt st(c.db, "SELECT account FROM users WHERE user_id = ?");
    st.bind(1, c.userId);
    std::string account = st.step() ? st.text(0) : std::string();
    Json j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "errno", 0);
    cJSON_AddStringToObject(j.get(), "errmsg", "ok");
    cJSON_AddStringToObject(j.get(), "user_id", c.userId.c_str());
    cJSON_AddStringToObject(j.get(), "account", account.c_str());
    return jsonReply(j.get());
}

Reply getPackage(const Context &c, const std::string &id)
{
    Op op;
    Reply r = opFromQuery(c, &op);
    if (r.status)
        return r;
    PackageRow p;
    r = visiblePackage(c, id, op, &p);
    if (r.status)
        return r;
    Json j(packageJson(p));
    return jsonReply(j.get());
}

Reply packageFiles(const Context &c, const std::string &id)
{
    Op op;
    Reply r = opFromQuery(c, &op);
    if (r.status)
        return r;
    long pageSize = 0, pageNum = 0;
    if (!queryInt(c.req.query, "page_size", 200, 1, 10000, &pageSize)
        || !queryInt(c.req.query, "page_num", 1, 1, 1000000000L, &pageNum))
        return errorReply(400, kErrBadParameter, "page_size must be 1..10000 and page_num 1..1000000000");
    PackageRow p;
    r = visiblePackage(c, id, op, &p);
    if (r.status)
        return r;
    if (p.unavailable())
        return errorReply(410, kErrUnavailable, "package is deleted or disabled");
    Stmt count(c.db, "SELECT COUNT(*) FROM files WHERE package_id = ?");
    count.bind(1, id);
    sqlite3_int64 total = count.step() ? count.num(0) : 0;
    Stmt st(c.db, (std::string(kFileColumns) + "WHERE package_id = ? ORDER BY seq LIMIT ? OFFSET ?").c_str());
    st.bind(1, id).bind(2, static_cast<sqlite3_int64>(pageSize))
        .bind(3, static_cast<sqlite3_int64>(pageNum - 1) * pageSize);
    Json j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "total_num", static_cast<double>(total));
    cJSON *files = cJSON_AddArrayToObject(j.get(), "files");
    while (st.step())
        cJSON_AddItemToArray(files, fileJson(st));
    return jsonReply(j.get());
}

Reply filesBunch(const Context &c)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsObject(body.get()))
        return badBody("a JSON object with \"op\" and \"fileids\" is expected");
    cJSON *ids = cJSON_GetObjectItemCaseSensitive(body.get(), "fileids");
    if (!cJSON_IsArray(ids))
        return badBody("\"fileids\" must be an array");
    const char *opText = stringMember(body.get(), "op");
    Op op;
    if (!opText || !parseOp(opText, &op))
        return errorReply(400, kErrBadParameter, "op must be upload or download");
    // Only the files the user may use for op; unknown ones are left out.
    std::map<std::string, bool> usable;
    Json out(cJSON_CreateArray());
    cJSON *id = nullptr;
    cJSON_ArrayForEach(id, ids)
    {
        if (!cJSON_IsString(id) || !hks_valid_id(id->valuestring))
            continue;
        Stmt st(c.db, (std::string(kFileColumns) + "WHERE id = ?").c_str());
        st.bind(1, std::string(id->valuestring));
        if (!st.step())
            continue;
        std::string pkg = st.text(12);
        auto it = usable.find(pkg);
        if (it == usable.end()) {
            PackageRow p;
            bool ok = loadPackage(c.db, pkg, &p) && !p.unavailable() && mayAccess(c.db, p, c.userId, op);
            it = usable.emplace(pkg, ok).first;
        }
        if (it->second)
            cJSON_AddItemToArray(out.get(), fileJson(st));
    }
    return jsonReply(out.get());
}

Reply getFile(const Context &c, const std::string &id)
{
    Op op;
    Reply r = opFromQuery(c, &op);
    if (r.status)
        return r;
    if (!hks_valid_id(id.c_str()))
        return errorReply(404, kErrNoFile, "no such file");
    Stmt st(c.db, (std::string(kFileColumns) + "WHERE id = ?").c_str());
    st.bind(1, id);
    if (!st.step())
        return errorReply(404, kErrNoFile, "no such file");
    PackageRow p;
    r = visiblePackage(c, st.text(12), op, &p);
    if (r.status)
        return r;
    if (p.unavailable())
        return errorReply(410, kErrUnavailable, "package is deleted or disabled");
    Json j(fileJson(st));
    return jsonReply(j.get());
}

Reply resetTransfer(const Context &c, const std::string &id)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsObject(body.get()))
        return badBody("a JSON object is expected");
    cJSON *opItem = cJSON_GetObjectItemCaseSensitive(body.get(), "op");
    if (opItem && !(cJSON_IsString(opItem) && std::string(opItem->valuestring) == "download"))
        return errorReply(400, kErrBadParameter, "op must be download");
    PackageRow p;
    Reply r = visiblePackage(c, id, Op::Download, &p);
    if (r.status)
        return r;
    if (p.unavailable())
        return errorReply(410, kErrUnavailable, "package is deleted or disabled");
    Stmt st(c.db, "UPDATE packages SET download_resets = download_resets + 1 WHERE id = ?");
    st.bind(1, id);
    st.step();
    return okReply();
}

Reply transferError(const Context &c)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsObject(body.get()))
        return badBody("a JSON object is expected");
    const char *pkg = stringMember(body.get(), "package_id");
    const char *operation = stringMember(body.get(), "operation");
    cJSON *err = cJSON_GetObjectItemCaseSensitive(body.get(), "errno");
    const char *errmsg = stringMember(body.get(), "errmsg");
    if (!pkg || !operation || !cJSON_IsNumber(err))
        return badBody("\"package_id\", \"operation\" (strings) and \"errno\" (number) are expected");
    Op op;
    if (!parseOp(operation, &op))
        return errorReply(400, kErrBadParameter, "operation must be upload or download");
    PackageRow p;
    Reply r = visiblePackage(c, pkg, op, &p);
    if (r.status)
        return r;
    Stmt st(c.db,
            "INSERT INTO transfer_errors(package_id, user_id, operation, errno, errmsg, at) VALUES(?, ?, ?, ?, ?, ?)");
    st.bind(1, std::string(pkg)).bind(2, c.userId).bind(3, std::string(operation))
        .bind(4, static_cast<sqlite3_int64>(err->valueint)).bind(5, std::string(errmsg ? errmsg : ""))
        .bind(6, static_cast<sqlite3_int64>(std::time(nullptr)));
    st.step();
    return okReply();
}

// All named packages are the user's and get deleted, or none is.
Reply deletePackages(const Context &c)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsArray(body.get()) || cJSON_GetArraySize(body.get()) == 0)
        return badBody("a non-empty JSON array of package ids is expected");
    cJSON *id = nullptr;
    cJSON_ArrayForEach(id, body.get())
    {
        if (!cJSON_IsString(id))
            return badBody("package ids must be strings");
    }
    if (sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreFailure{};
    try {
        int deleted = 0;
        cJSON_ArrayForEach(id, body.get())
        {
            PackageRow p;
            Reply r = visiblePackage(c, id->valuestring, Op::Upload, &p);
            if (r.status) {
                sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
                return r;
            }
            Stmt st(c.db, "UPDATE packages SET is_deleted = 1 WHERE id = ?");
            st.bind(1, p.id);
            st.step();
            ++deleted;
        }
        if (sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw StoreFailure{};
        Json j(cJSON_CreateObject());
        cJSON_AddNumberToObject(j.get(), "errno", 0);
        cJSON_AddStringToObject(j.get(), "errmsg", "ok");
        cJSON_AddNumberToObject(j.get(), "deleted", deleted);
        return jsonReply(j.get());
    } catch (...) {
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

using Handler = Reply (*)(const Context &, const std::string &);

struct Route {
    const char *method;
    Handler handler;
};

// The endpoint of a path; nullptr for an unknown path. *id gets the id segment.
bool matchRoute(const std::vector<std::string> &s, std::vector<Route> *routes, std::string *id)
{
    const size_t n = s.size();
    if (n == 1 && s[0] == "active_app")
        *routes = {{"POST", [](const Context &c, const std::string &) { return activeApp(c); }}};
    else if (n == 1 && s[0] == "packages")
        *routes = {{"DELETE", [](const Context &c, const std::string &) { return deletePackages(c); }}};
    else if (n == 2 && s[0] == "packages")
        *routes = {{"GET", getPackage}};
    else if (n == 3 && s[0] == "packages" && s[2] == "files")
        *routes = {{"GET", packageFiles}};
    else if (n == 3 && s[0] == "packages" && s[2] == "transfer")
        *routes = {{"POST", resetTransfer}};
    else if (n == 2 && s[0] == "files_bunch" && s[1] == "get")
        *routes = {{"POST", [](const Context &c, const std::string &) { return filesBunch(c); }}};
    else if (n == 2 && s[0] == "files")
        *routes = {{"GET", getFile}};
    else if (n == 1 && s[0] == "transfer_error")
        *routes = {{"POST", [](const Context &c, const std::string &) { return transferError(c); }}};
    else
        return false;
    if (n >= 2 && (s[0] == "packages" || s[0] == "files"))
        *id = s[1];
    return true;
}

}  // namespace

Reply errorReply(int status, int code, const std::string &msg)
{
    Reply r;
    r.status = status;
    Json j(cJSON_CreateObject());
    if (j) {
        cJSON_AddNumberToObject(j.get(), "errno", code);
        cJSON_AddStringToObject(j.get(), "errmsg", msg.c_str());
        char *text = cJSON_PrintUnformatted(j.get());
        if (text) {
            r.body = text;
            cJSON_free(text);
            return r;
        }
    }
    r.body = "{\"errno\":" + std::to_string(code) + ",\"errmsg\":\"\"}";
    return r;
}

Reply handleApi(Store &store, const ApiRequest &req)
{
    try {
        std::vector<Route> routes;
        std::string id;
        if (!matchRoute(req.segments, &routes, &id))
            return errorReply(404, kErrUnknownPath, "unknown path");
        const Route *route = nullptr;
        for (const Route &r : routes)
            if (req.method == r.method)
                route = &r;
        if (!route)
            return errorReply(405, kErrBadMethod, "method not allowed on this path");
        if (!req.hasToken || req.token.empty())
            return errorReply(401, kErrMissingToken, "x-us-token is missing");
        std::lock_guard<std::mutex> lock(store.mu);
        if (!store.db)
            return errorReply(503, kErrStore, "store is closed");
        char user[256];
        int found = hks_user_for_token(store.db, req.token.c_str(), user, sizeof user);
        if (found < 0)
            throw StoreFailure{};
        if (found > 0)
            return errorReply(401, kErrWrongToken, "x-us-token is not valid");
        Context c{store.db, req, user};
        return route->handler(c, id);
    } catch (const StoreFailure &) {
        return errorReply(500, kErrStore, "store error");
    } catch (const std::exception &) {
        return errorReply(500, kErrStore, "internal error");
    }
}

}  // namespace velbrook::devserver
