/*
 * Keeps the number of requests and the last name behind one mutex, so different threads can make
 * and read them; nothing is passed to the system.
 */
#include "platform/power_assertion.h"

#include <QDebug>

#include <mutex>

namespace {

std::mutex g_mutex;
int g_count = 0;
QString g_name;

} // namespace

int TakePowerAssertion(const QString& name)
{
    {
        // This scope ends before the debug line, so logging never holds up a reader.
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_count;
        g_name = name;
    }
    const int result = 0;
    qDebug().noquote() << "Power Management set:" << result;
    return result;
}

int PowerAssertionCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_count;
}

QString PowerAssertionName()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_name;
}
