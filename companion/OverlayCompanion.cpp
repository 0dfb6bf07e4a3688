/*
 * Turns each payload into a numeric answer and applies its side effects on the way: parse, log,
 * set the emblem, stop the server on quit. Log lines pass through one escaping helper, so a
 * payload cannot break the one-line-per-entry format.
 */
#include "OverlayCompanion.h"

#include "OverlayRequest.h"

namespace companion {

using namespace vbplatform;

namespace {

// The payload on one line: backslash, line breaks and other control bytes escaped.
std::string OneLine(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // Doubling the backslash keeps a literal "\x0a" in the text distinct from an escaped line
        // feed, which byte 0x0a becomes below.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

OverlayCompanion::OverlayCompanion(vbplatform::MessageServer& server, std::FILE* log)
    : server_(server), log_(log)
{
}

void OverlayCompanion::Note(const std::string& text)
{
    std::FILE* out = log_ != nullptr ? log_ : stderr;
    std::fprintf(out, "note %s\n", OneLine(text).c_str());
    std::fflush(out);
}

vbplatform::MessageServer::Answer OverlayCompanion::Handle(int32_t portMsgId, const std::string& payload)
{
    OverlayRequest request;
    const int answer = ParseOverlayRequest(payload, request);
    if (log_ != nullptr) {
        std::fprintf(log_, "request %d %d %s\n", portMsgId, answer, OneLine(payload).c_str());
        std::fflush(log_);
    }
    // A failed emblem is only noted; the client still gets kAnswerDone, since the answer reflects
    // the parse alone.
    if (answer == kAnswerDone && IsIconType(request.type)) {
        const std::string failed = emblems_.Set(request.path, EmblemForType(request.type));
        if (!failed.empty())
            Note("emblem of " + request.path + " not set: " + failed);
    }
    if (answer == kAnswerDone && request.type == kOverlayQuit)
        server_.Stop();
    return {vbplatform::MessageServer::Answer::Data, std::to_string(answer)};
}

}  // namespace companion
