// The companion's request handling: answers each overlay request, shows
// icon states as emblems, quits on the quit request, and writes one line
// per request to an optional log.
#pragma once

#include "EmblemWriter.h"

#include "platform/message_server.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace companion {

class OverlayCompanion {
public:
    // log may be null (no request log); server is stopped by a quit request.
    OverlayCompanion(vbplatform::MessageServer& server, std::FILE* log);

    vbplatform::MessageServer::Answer Handle(int32_t portMsgId, const std::string& payload);
    // A diagnostic line: into the log when there is one, else stderr.
    void Note(const std::string& text);

private:
    vbplatform::MessageServer& server_;
    std::FILE* log_;
    EmblemWriter emblems_;
};

}  // namespace companion
