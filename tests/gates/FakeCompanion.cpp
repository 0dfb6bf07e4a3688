/*
 * Listens on the overlay port and serves it from a thread that passes each request to Handle,
 * which records it, picks an answer and waits while held. One condition variable serves both that
 * wait and WaitFor.
 */
#include "FakeCompanion.h"

#include "platform/overlay_port.h"

#include <chrono>

FakeCompanion::FakeCompanion(std::deque<Answer> script)
    : script_(std::move(script)), listenResult_(server_.Listen(vbplatform::kOverlayPortName))
{
    // Without a successful Listen no thread starts, and the destructor has nothing to join.
    if (listenResult_ == 0)
        thread_ = std::thread([this] { server_.Run([this](int32_t id, const std::string& json) { return Handle(id, json); }); });
}

FakeCompanion::~FakeCompanion()
{
    // Must come first: a Handle call still waiting on the hold would keep the thread from ending,
    // and join would hang.
    Hold(false);
    server_.Stop();
    if (thread_.joinable())
        thread_.join();
}

FakeCompanion::Answer FakeCompanion::Handle(int32_t id, const std::string& json)
{
    Answer answer = Reply("0");
    std::unique_lock<std::mutex> lock(mutex_);
    received_.push_back({id, json});
    // Quit requests leave the script alone, so a scripted answer stays for the next other request.
    if (json.find("\"type\":256}") == std::string::npos && !script_.empty()) {
        answer = script_.front();
        script_.pop_front();
    }
    // Notifies before waiting, so WaitFor sees a request whose answer is still held.
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    return answer;
}

void FakeCompanion::Hold(bool held)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
    }
    changed_.notify_all();
}

std::vector<ReceivedRequest> FakeCompanion::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> FakeCompanion::NonQuitJson() const
{
    std::vector<std::string> out;
    for (const ReceivedRequest& r : Requests()) {
        if (r.json.find("\"type\":256}") == std::string::npos)
            out.push_back(r.json);
    }
    return out;
}

bool FakeCompanion::WaitFor(const std::string& text, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const ReceivedRequest& r : received_) {
            if (r.json.find(text) != std::string::npos)
                return true;
        }
        return false;
    });
}
