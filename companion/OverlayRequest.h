// One overlay request as the client sends it: compact JSON with "msgID",
// "path" and "type".
#pragma once

#include "platform/overlay_port.h"

#include <string>

namespace companion {

// Answers the companion gives (ASCII decimal on the wire).
constexpr int kAnswerDone = 0;
constexpr int kAnswerInvalid = -2;

struct OverlayRequest {
    long long msgId = 0;
    std::string path;
    int type = 0;
};

// Reads payload into out. kAnswerDone when it is a JSON object with a
// whole-number "msgID", a string "path" and a known whole-number "type",
// and an icon request's path is not blank; else kAnswerInvalid.
int ParseOverlayRequest(const std::string& payload, OverlayRequest& out);

bool IsIconType(int type);

// The freedesktop emblem name shown for an icon request's type; empty for
// other types.
std::string EmblemForType(int type);

}  // namespace companion
