/*
 * Builds frames and cuts them out of a receive buffer, so a byte stream can carry separate
 * messages. TakeFrame can be called again as bytes arrive, and it changes its arguments only when
 * it returns 1.
 */
#include "platform/message_frame.h"

#include <cstring>

namespace vbplatform {

namespace {

const char kMagic[4] = {'V', 'B', 'O', '1'};

void PutU32(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

uint32_t GetU32(const char* p)
{
    // Read as unsigned, so that bytes from 0x80 up are not sign-extended.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

}  // namespace

std::string EncodeFrame(int32_t id, const std::string& payload)
{
    std::string out;
    out.reserve(kFrameHeaderSize + payload.size());
    out.append(kMagic, sizeof kMagic);
    PutU32(out, static_cast<uint32_t>(id));
    PutU32(out, static_cast<uint32_t>(payload.size()));
    out += payload;
    return out;
}

int TakeFrame(std::string& buf, int32_t& id, std::string& payload)
{
    // Only the bytes present are compared: a wrong start is refused at once, while an empty buffer
    // counts as a partial frame.
    const size_t have = buf.size() < sizeof kMagic ? buf.size() : sizeof kMagic;
    if (std::memcmp(buf.data(), kMagic, have) != 0)
        return -1;
    if (buf.size() < kFrameHeaderSize)
        return 0;
    const uint32_t length = GetU32(buf.data() + 8);
    // Tested before waiting for the payload, so an announced huge length never makes the caller
    // buffer that much.
    if (length > kMaxFramePayload)
        return -1;
    if (buf.size() < kFrameHeaderSize + length)
        return 0;
    id = static_cast<int32_t>(GetU32(buf.data() + 4));
    payload.assign(buf, kFrameHeaderSize, length);
    buf.erase(0, kFrameHeaderSize + length);
    return 1;
}

}  // namespace vbplatform
