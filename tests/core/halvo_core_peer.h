// Test access to HalvoCore's session members, which the activation sets in
// the running client.
#pragma once

#include "core/halvo_core.h"

#include <QTimer>

// Static accessors that read or replace the private state of a HalvoCore, so tests can set up a
// session without activating one. They return the core's own pointers, which stay owned by the
// core and must not be used after it is destroyed.
struct HalvoCoreTestPeer {
    static void SetServer(HalvoCore& core, int https, const QString& domain, int port,
                          const QString& token)
    {
        // The four values change under one lock, so a thread that takes the same mutex cannot see
        // a new domain with an old token.
        std::lock_guard<std::mutex> locker(core.m_settingsMutex);
        core.m_https = https;
        core.m_domain = domain;
        core.m_port = port;
        core.m_token = token;
    }
    static void SetHandle(HalvoCore& core, HLVC_HANDLE handle) { core.m_handle = handle; }
    static HLVC_HANDLE Handle(HalvoCore& core) { return core.m_handle; }
    static HalvoDispatch* UploadDispatch(HalvoCore& core) { return core.m_uploadDispatch; }
    static HalvoDispatch* DownloadDispatch(HalvoCore& core) { return core.m_downloadDispatch; }
    static HalvoCache* Cache(HalvoCore& core) { return core.m_cache; }
    static bool UploadPlanPending(HalvoCore& core)
    {
        // The flag is read under the settings mutex, like the server values above.
        std::lock_guard<std::mutex> locker(core.m_settingsMutex);
        return core.m_uploadPlanPending;
    }
    static void SetInterruptClock(HalvoCore& core, UnixClock clock)
    {
        // A replaced clock lets a test move time forward without waiting.
        core.m_mPkgID_Time.SetClock(std::move(clock));
    }
    static int InterruptEntries(HalvoCore& core) { return core.m_mPkgID_Time.Size(); }
    static int OsType(HalvoCore& core) { return core.os_type; }
    static QString AppId(HalvoCore& core) { return core.app_id; }
    static QString OsDetail(HalvoCore& core) { return core.os_detail; }
    static QString AppVersion(HalvoCore& core) { return core.app_version; }
    static QTimer* HeartTimer(HalvoCore& core) { return core.m_heartTimer; }
};
