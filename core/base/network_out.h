// The process-wide network-out flag: set while the transfer library has
// lost its network, cleared when it is back.
#ifndef VELBROOK_CORE_NETWORK_OUT_H
#define VELBROOK_CORE_NETWORK_OUT_H

#include <mutex>

// Every read and write takes m_mutex_network for the access alone (the
// online handling also restarts the schedulers' stopped tasks under it, so
// never read the flag while holding a scheduler lock).
extern bool m_OutNetwork;
extern std::mutex m_mutex_network;

// m_OutNetwork read under m_mutex_network.
bool IsOutNetwork();

#endif
