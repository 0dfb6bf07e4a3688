// Records of the server REST client. FileStat_t and PackageStat_t are the
// transfer library's fixed-size records (the library answers in the same
// layout), so they come from its header.
#ifndef VELBROOK_CORE_REST_RECORDS_H
#define VELBROOK_CORE_REST_RECORDS_H

#include "halvokit/halvokit.h"

#include <cstdint>
#include <string>

// The client's identity and login, sent with every server request.
// token and app_key are credentials: nothing here prints or logs them.
struct AppSession {
    std::string token;         // "x-us-token" header
    int language = 0;          // 0 en, 1 zh-cn, 2 zh-tw: "accept-language"
    int64_t time_zone = 0;     // whole hours: "time-zone"
    int os_type = 0;           // 0 linux, 1 windows, 2 macos, 3 ios, 4 android
    std::string os_detail;
    std::string app_version;
    std::string app_id;
    std::string app_key;
    std::string device_uuid;
    int compatibility = 0;
    int is_force = 0;
};

// Direction argument of the queries.
enum RestOp : int { kOpUpload = 0, kOpDownload = 1 };

#endif
