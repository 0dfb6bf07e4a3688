#include "core/base/trace_log.h"

#include "core/base/private_files.h"

#include <QFile>
#include <QStandardPaths>

#include <ctime>
#include <mutex>

FILE* g_msgFp = nullptr;

namespace {

std::mutex& TraceLock()
{
    static std::mutex lock;
    return lock;
}

QString TraceFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/msg";
}

// The C library's local time: safe from any thread, unlike Qt's date
// functions, which re-read the time zone on every call.
void LocalNow(const char* format, char* out, size_t size)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(out, size, format, &local);
}

}  // namespace

QString TraceLogPathForToday()
{
    char day[16] = {0};
    LocalNow("%Y%m%d", day, sizeof day);
    return TraceFolder() + "/msg-" + QString::fromLatin1(day) + ".txt";
}

void TraceDebug(const QString& message)
{
    const QByteArray text = message.toUtf8();

    std::lock_guard<std::mutex> locker(TraceLock());
    if (g_msgFp == nullptr) {
        // Named after the day of the first line: a run past midnight keeps
        // writing into the first day's file.
        const QString path = TraceLogPathForToday();
        if (PrivateDataFolder(QStringLiteral("msg")).isEmpty() || !MakeOwnerOnlyFile(path))
            return;
        g_msgFp = std::fopen(QFile::encodeName(path).constData(), "a");
        if (g_msgFp == nullptr)
            return;
    }
    char stamp[32] = {0};
    LocalNow("%Y-%m-%d %H:%M:%S", stamp, sizeof stamp);
    std::fprintf(g_msgFp, "[%s] [Trace] ", stamp);
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), g_msgFp);
    std::fputc('\n', g_msgFp);
    std::fflush(g_msgFp);
}

void CloseTraceLog()
{
    std::lock_guard<std::mutex> locker(TraceLock());
    if (g_msgFp != nullptr) {
        std::fclose(g_msgFp);
        g_msgFp = nullptr;
    }
}
