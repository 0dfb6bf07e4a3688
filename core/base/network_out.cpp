/*
 * Defines the process-wide network-out flag, its mutex and a locked read.
 */
#include "core/base/network_out.h"

#include <mutex>

bool m_OutNetwork = false;
std::mutex m_mutex_network;

bool IsOutNetwork()
{
    std::lock_guard<std::mutex> locker(m_mutex_network);
    return m_OutNetwork;
}
