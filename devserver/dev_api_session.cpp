// The session resource: "active_app", the client's activation.
#include "dev_api_internal.h"

namespace velbrook::devserver::api {

// Answers with the user id from the context and the account stored for it. The body must be a JSON
// object, but its members are not read. If the users table has no row for the id, account is an
// empty string and the answer is still a success.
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

}  // namespace velbrook::devserver::api
