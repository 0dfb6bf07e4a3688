// The transfer-error resource: a client's report of a failed transfer.
#include "dev_api_internal.h"

#include <ctime>

namespace velbrook::devserver::api {

// Stores one row per report, after checking the body's members, the operation and the user's
// access to the package for that operation. Reports on deleted or disabled packages are stored
// too, as unavailable() is not consulted.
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
    // valueint is the number cut to an int, so 5.7 is stored as 5. A missing errmsg becomes "".
    // bind copies its text, so the temporary strings may go at the end of the statement.
    st.bind(1, std::string(pkg)).bind(2, c.userId).bind(3, std::string(operation))
        .bind(4, static_cast<sqlite3_int64>(err->valueint)).bind(5, std::string(errmsg ? errmsg : ""))
        .bind(6, static_cast<sqlite3_int64>(std::time(nullptr)));
    st.step();
    return okReply();
}

}  // namespace velbrook::devserver::api
