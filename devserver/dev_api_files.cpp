// The file resource: a package's files page by page, a bunch of files by
// id, and one file.
#include "dev_api_internal.h"

#include <hk_store.h>

namespace velbrook::devserver::api {

namespace {

// Answers read requests for files, giving each file in the same JSON shape. One SELECT list serves
// all the queries for file rows, and its column order is shared with the key table in fileJson and
// with the callers that read column 12 as the package id, so these must change together. A file
// has no access rule of its own: the handlers load its package and let the user's role there
// decide. filesBunch leaves out what the user may not use, while packageFiles and getFile answer
// with an error.
const char kFileColumns[] =
    "SELECT id, composition, name, type, mode, size, path, abs_path, digest_method, digest, encryption_type,"
    " encryption_block_size, package_id, project_id FROM files ";

cJSON *fileJson(Stmt &st)
{
    cJSON *j = cJSON_CreateObject();
    static const char *const keys[] = {"id", "composition", "name", "type", "mode", "size", "path", "abs_path",
                                       "digest_method", "digest", "encryption_type", "encryption_block_size",
                                       "package_id", "project_id"};
    // Parallel to keys and to the SELECT list: entry i tells how column i is read, so
    // digest_method at 8 becomes a number and digest at 9 a string. A NULL column comes out as ""
    // or 0.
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

}  // namespace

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
    // Checked after access, so a user without access gets 403 and not 410 for a deleted package.
    if (p.unavailable())
        return errorReply(410, kErrUnavailable, "package is deleted or disabled");
    Stmt count(c.db, "SELECT COUNT(*) FROM files WHERE package_id = ?");
    count.bind(1, id);
    sqlite3_int64 total = count.step() ? count.num(0) : 0;
    Stmt st(c.db, (std::string(kFileColumns) + "WHERE package_id = ? ORDER BY seq LIMIT ? OFFSET ?").c_str());
    // Page 3 of size 200 skips (3 - 1) * 200 = 400 rows. The cast comes before the multiplication,
    // so that is done in 64 bits. A page past the end gives an empty array beside the full
    // total_num.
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
        // The verdict is kept per package, so many files of one package cost one access check.
        auto it = usable.find(pkg);
        if (it == usable.end()) {
            PackageRow p;
            bool ok = loadPackage(c.db, pkg, &p) && !p.unavailable() && mayAccess(c.db, p, c.userId, op);
            it = usable.emplace(pkg, ok).first;
        }
        // st still stands on its row here, since loadPackage and mayAccess step statements of
        // their own. An id named twice is listed twice.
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

}  // namespace velbrook::devserver::api
