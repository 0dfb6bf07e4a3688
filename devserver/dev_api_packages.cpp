// The package resource: a package, its download reset, and the deletion
// of packages.
#include "dev_api_internal.h"

namespace velbrook::devserver::api {

namespace {

// Shows one package, counts a download reset or marks packages as deleted, after visiblePackage
// has decided whether the user may do so. Deletion only sets is_deleted and the row stays:
// getPackage still answers for such a package and reports the flag, whereas resetTransfer refuses
// it with 410. deletePackages does its checks and updates in one transaction. packageJson hands
// its object to the caller, who must free it.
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

}  // namespace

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

Reply resetTransfer(const Context &c, const std::string &id)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsObject(body.get()))
        return badBody("a JSON object is expected");
    cJSON *opItem = cJSON_GetObjectItemCaseSensitive(body.get(), "op");
    // A missing op passes, so {} is enough; an op that is present must be exactly "download".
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

Reply deletePackages(const Context &c)
{
    Json body = parseBody(c.req);
    if (!cJSON_IsArray(body.get()) || cJSON_GetArraySize(body.get()) == 0)
        return badBody("a non-empty JSON array of package ids is expected");
    cJSON *id = nullptr;
    cJSON_ArrayForEach(id, body.get())
    {
        // Types are checked before the transaction opens, so this return needs no ROLLBACK and
        // valuestring can be used below without a test.
        if (!cJSON_IsString(id))
            return badBody("package ids must be strings");
    }
    // IMMEDIATE takes the write lock at once, so no other connection can write between the access
    // checks and the updates.
    if (sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreFailure{};
    try {
        int deleted = 0;
        cJSON_ArrayForEach(id, body.get())
        {
            PackageRow p;
            Reply r = visiblePackage(c, id->valuestring, Op::Upload, &p);
            // With ["a", "b"] where b has another sender, a is already marked when b fails; the
            // ROLLBACK unmarks it and the reply is b's 403.
            if (r.status) {
                sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
                return r;
            }
            Stmt st(c.db, "UPDATE packages SET is_deleted = 1 WHERE id = ?");
            st.bind(1, p.id);
            st.step();
            // Already deleted packages pass the check too, so this counts array entries: the same
            // id twice gives 2.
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
        // Reached also when COMMIT fails, which can leave the transaction open and make the next
        // BEGIN on this connection fail.
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace velbrook::devserver::api
