#include "platform/cancel_signal.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace vbplatform {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void CancelSignal::Cancel()
{
    cancelled_.store(true);
    if (fd_ < 0)
        return;
    const uint64_t one = 1;
    // The counter only grows; nobody reads it, so it stays readable.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool CancelSignal::IsCancelled() const
{
    return cancelled_.load();
}

}  // namespace vbplatform
