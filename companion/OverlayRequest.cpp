/*
 * Validates an overlay request in stages: JSON syntax, trailing bytes, field types and ranges,
 * then whether the type is known. The type helpers also decide which requests need a path and
 * which emblem they show.
 */
#include "OverlayRequest.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>

namespace companion {

using namespace vbplatform;

namespace {

// Accepts a number from -limit to limit without a fraction, so 2.5 fails the floor test; out is
// untouched on failure. A missing item is not a number and fails too.
bool WholeNumber(const cJSON* item, double limit, double& out)
{
    if (!cJSON_IsNumber(item))
        return false;
    const double v = item->valuedouble;
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > limit)
        return false;
    out = v;
    return true;
}

bool Blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

bool IsIconType(int type)
{
    return type == kOverlayWaiting || type == kOverlaySending || type == kOverlaySuccess ||
           type == kOverlayStop;
}

std::string EmblemForType(int type)
{
    switch (type) {
    case kOverlayWaiting: return "emblem-important";
    case kOverlaySending: return "emblem-synchronizing";
    case kOverlaySuccess: return "emblem-default";
    case kOverlayStop: return "emblem-unreadable";
    default: return std::string();
    }
}

int ParseOverlayRequest(const std::string& payload, OverlayRequest& out)
{
    const char* end = nullptr;
    // The parser is told not to require a terminator, so it stops after the first value and
    // reports that position in end.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(
        cJSON_ParseWithLengthOpts(payload.data(), payload.size(), &end, false), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get()) || end == nullptr)
        return kAnswerInvalid;
    // Nothing but blanks may follow the object.
    const size_t used = static_cast<size_t>(end - payload.data());
    if (used > payload.size() || !Blank(payload.substr(used)))
        return kAnswerInvalid;
    const cJSON* path = cJSON_GetObjectItemCaseSensitive(root.get(), "path");
    double msgId = 0;
    double type = 0;
    // The limits are checked before the casts below, because converting a double outside the
    // integer's range is undefined.
    if (!WholeNumber(cJSON_GetObjectItemCaseSensitive(root.get(), "msgID"), 4294967295.0, msgId) ||
        !WholeNumber(cJSON_GetObjectItemCaseSensitive(root.get(), "type"), 65536.0, type) ||
        !cJSON_IsString(path) || path->valuestring == nullptr)
        return kAnswerInvalid;
    // out is filled before the type is judged, so an unknown type or blank icon path leaves it
    // changed although the result is kAnswerInvalid.
    out.msgId = static_cast<long long>(msgId);
    out.type = static_cast<int>(type);
    out.path = path->valuestring;
    const bool known = out.type == kOverlayRegister || out.type == kOverlayUnregister || IsIconType(out.type) ||
                       out.type == kOverlayQuit;
    if (!known || (IsIconType(out.type) && Blank(out.path)))
        return kAnswerInvalid;
    return kAnswerDone;
}

}  // namespace companion
