/*
 * Gathers machine identifiers from the platform layer, the processor and Qt's network list. Text
 * results for caller buffers go through one bounded copy, so truncation and unusable buffers are
 * handled alike.
 */
#include "core/base/device_identity.h"

#include "platform/device_uuid.h"
#include "platform/os_type.h"

#include <QNetworkInterface>

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Cuts to size - 1 characters and terminates the result; a null or zero-sized buffer is left
// alone.
void CopyCut(const char* text, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    std::snprintf(out, size, "%s", text);
}

}  // namespace

int getdeviceuuid(char* out, size_t size)
{
    auto uuid = vbplatform::ReadDeviceUuid();
    // The copy runs without a uuid too, so the caller's buffer never keeps old text.
    CopyCut(uuid ? uuid->c_str() : "", out, size);
    return uuid ? 0 : -1;
}

void get_platform_uuid(char* out, size_t size)
{
    getdeviceuuid(out, size);
}

int getostype()
{
    return vbplatform::RunningOsType();
}

int getcpuid(char* out, size_t size)
{
    char text[64] = {0};
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Returns 0 when the leaf is unsupported, leaving text empty.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // The twelve vendor letters lie in ebx, edx, ecx order: "Genu", "ineI", "ntel" gives
        // "GenuineIntel". The thirteenth byte stays zero as terminator.
        char vendor[13] = {0};
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
        unsigned int a1 = 0, b1 = 0, c1 = 0, d1 = 0;
        __get_cpuid(1, &a1, &b1, &c1, &d1);
        // Leaf 3 (serial number) is answered by few processors; the
        // instruction then reports zeros or the highest leaf's words.
        unsigned int a3 = 0, b3 = 0, c3 = 0, d3 = 0;
        __cpuid(3, a3, b3, c3, d3);
        // At most 49 characters: 12 for the vendor, 32 hex digits and 5 separators, which fits the
        // 64-byte text.
        std::snprintf(text, sizeof text, "%s-%08X\n%08X-%08X-%08X\n", vendor, d1, a1, d3, c3);
    }
#endif
    CopyCut(text, out, size);
    return 0;
}

void getdiskid(char*, size_t) {}

void getmacaddr(char*, size_t) {}

QString getmacaddr()
{
    const auto wanted = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        // Comparing with the whole mask demands both flags; a plain non-zero test would accept an
        // interface that is up but not running.
        if ((flags & wanted) != wanted || (flags & QNetworkInterface::IsLoopBack))
            continue;
        return iface.hardwareAddress().remove(':');
    }
    return QString();
}
