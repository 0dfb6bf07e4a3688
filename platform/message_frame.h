// Framing of the local message sockets. A request is a 12-byte header
// (magic "VBO1", message id as signed 32-bit, payload length as unsigned
// 32-bit, both big-endian) and the payload; a reply has the same header
// with the request's id, and length 0 is an empty reply.
#ifndef VELBROOK_PLATFORM_MESSAGE_FRAME_H
#define VELBROOK_PLATFORM_MESSAGE_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vbplatform {

constexpr size_t kFrameHeaderSize = 12;
// Longer payloads are refused by both ends (a path request needs far less).
constexpr uint32_t kMaxFramePayload = 1u << 20;

std::string EncodeFrame(int32_t id, const std::string& payload);

// Takes one whole frame from the front of buf. 1: taken (id and payload
// set, buf shortened); 0: buf holds only part of a frame; -1: not a frame
// of ours (bad magic or a length above kMaxFramePayload).
int TakeFrame(std::string& buf, int32_t& id, std::string& payload);

}  // namespace vbplatform

#endif
