// What the REST endpoints share: JSON answers, package access and the
// reading of requests.
#include "dev_api_internal.h"

#include <hk_store.h>

#include <cstdlib>

namespace velbrook::devserver::api {

namespace {

// Gives the handlers their common steps: parse the body or query, find the package, check access,
// and print JSON into a Reply. opFromQuery and visiblePackage report by the Reply's status, where
// 0 means go on and another value is the finished error answer to return. Failures of memory or of
// the store are thrown instead. printJson treats a null tree as out of memory, so callers need not
// test the cJSON object they created.
std::string printJson(cJSON *j)
{
    char *text = j ? cJSON_PrintUnformatted(j) : nullptr;
    if (!text)
        throw std::bad_alloc();
    std::string out(text);
    cJSON_free(text);
    return out;
}

bool isReceiver(sqlite3 *db, const std::string &packageId, const std::string &userId)
{
    Stmt st(db, "SELECT 1 FROM receivers WHERE package_id = ? AND user_id = ?");
    st.bind(1, packageId).bind(2, userId);
    return st.step();
}

}  // namespace

// j stays the caller's to free; the status is Reply's default of 200.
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

bool loadPackage(sqlite3 *db, const std::string &id, PackageRow *p)
{
    if (!hks_valid_id(id.c_str()))
        return false;
    // The name in the projects table wins over the one kept in the package row, which is the
    // fallback when the project is not found. Deleted and disabled packages load as well; callers
    // that refuse them test unavailable().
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

bool mayAccess(sqlite3 *db, const PackageRow &p, const std::string &userId, Op op)
{
    return op == Op::Upload ? p.sender == userId : isReceiver(db, p.id, userId);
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

bool queryInt(const std::map<std::string, std::string> &q, const char *key, long def, long lo, long hi, long *out)
{
    auto it = q.find(key);
    if (it == q.end()) {
        *out = def;
        return true;
    }
    const std::string &s = it->second;
    // Only digits pass, so a sign or a blank is refused. The limit of 12 digits keeps the value
    // within a 64-bit long before strtol sees it. "007" gives 7.
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Null stands for a missing, empty or malformed body alike. cJSON's type tests are false on null,
// so the handlers' one check of the body's type covers these cases.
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

// The pointer belongs to obj and dies with it. It is null for a missing member or one that is not
// a string.
const char *stringMember(cJSON *obj, const char *key)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

Reply opFromQuery(const Context &c, Op *op)
{
    auto it = c.req.query.find("op");
    if (it == c.req.query.end() || !parseOp(it->second, op))
        return errorReply(400, kErrBadParameter, "op must be upload or download");
    // Reply's own default is 200, so the 0 that callers test for has to be set here.
    return Reply{0, {}, {}, {}};
}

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

}  // namespace velbrook::devserver::api
