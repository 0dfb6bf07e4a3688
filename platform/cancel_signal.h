// A one-way "stop waiting" flag that blocking waits can poll together with
// their sockets: once Cancel() was called, its descriptor stays readable.
#ifndef VELBROOK_PLATFORM_CANCEL_SIGNAL_H
#define VELBROOK_PLATFORM_CANCEL_SIGNAL_H

#include <atomic>

namespace vbplatform {

class CancelSignal {
public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    // Any thread; safe to call more than once.
    void Cancel();
    bool IsCancelled() const;
    // Readable once cancelled; -1 when no descriptor could be made (then
    // waits fall back to IsCancelled() between short slices).
    int Fd() const { return fd_; }

private:
    std::atomic<bool> cancelled_{false};
    int fd_;
};

}  // namespace vbplatform

#endif
