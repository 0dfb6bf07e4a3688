// An in-process stand-in for the overlay companion: serves the overlay
// socket on its own thread, records every request and answers from a
// script (then "0"); quit requests are recorded and answered "0".
#pragma once

#include "platform/message_server.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceivedRequest {
    int32_t portId;
    std::string json;
};

class FakeCompanion {
public:
    using Answer = vbplatform::MessageServer::Answer;
    static Answer Reply(const std::string& text) { return {Answer::Data, text}; }
    static Answer EmptyReply() { return {Answer::Empty, {}}; }
    static Answer NoReply() { return {}; }

    explicit FakeCompanion(std::deque<Answer> script = {});
    ~FakeCompanion();
    FakeCompanion(const FakeCompanion&) = delete;
    FakeCompanion& operator=(const FakeCompanion&) = delete;

    int listenResult() const { return listenResult_; }
    std::vector<ReceivedRequest> Requests() const;
    // The JSON of every request that is not a quit request.
    std::vector<std::string> NonQuitJson() const;
    // Waits until a request whose JSON contains text has come.
    bool WaitFor(const std::string& text, int timeoutMs) const;
    // While held, a request is recorded but its answer waits.
    void Hold(bool held);

private:
    Answer Handle(int32_t id, const std::string& json);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Answer> script_;              // guarded by mutex_
    std::vector<ReceivedRequest> received_;  // guarded by mutex_
    bool held_ = false;                      // guarded by mutex_
    vbplatform::MessageServer server_;
    int listenResult_;
    std::thread thread_;
};
