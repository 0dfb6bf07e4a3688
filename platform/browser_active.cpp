/*
 * Holds one replaceable callback under a mutex and runs a copy of it after unlocking, so the
 * callback may itself call SetBrowserActiveTarget.
 */
#include "platform/browser_active.h"

#include <mutex>

namespace {

std::mutex g_targetMutex;
std::function<void()> g_target;

}  // namespace

void SetBrowserActiveTarget(std::function<void()> target)
{
    std::lock_guard<std::mutex> lock(g_targetMutex);
    g_target = std::move(target);
}

void func_browserActive()
{
    std::function<void()> target;
    {
        std::lock_guard<std::mutex> lock(g_targetMutex);
        target = g_target;
    }
    if (target)
        target();
}
