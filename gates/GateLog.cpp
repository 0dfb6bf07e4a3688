#include "GateLog.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include "GateFiles.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Formatted by hand: QDate::toString's first calls race inside Qt's
// calendar set-up when several threads log at once, and can come back
// empty.
QByteArray DayText(const QDate& d)
{
    return QByteArray::number(d.year()).rightJustified(4, '0') + '-' +
           QByteArray::number(d.month()).rightJustified(2, '0') + '-' +
           QByteArray::number(d.day()).rightJustified(2, '0');
}

QByteArray TimeText(const QTime& t)
{
    return QByteArray::number(t.hour()).rightJustified(2, '0') + ':' +
           QByteArray::number(t.minute()).rightJustified(2, '0') + ':' +
           QByteArray::number(t.second()).rightJustified(2, '0') + '.' +
           QByteArray::number(t.msec()).rightJustified(3, '0');
}

// Gates whose log is closed. Writers hold the lock for their whole write,
// so closing waits for a write under way.
struct ClosedLogs {
    std::mutex lock;
    QSet<QString> paths;  // guarded by lock
};

ClosedLogs& Closed()
{
    static ClosedLogs closed;
    return closed;
}

} // namespace

QByteArray GateLogLine(GateLogLevel level, const QDateTime& when, const QString& text)
{
    QByteArray line = level == GateLogLevel::Info ? QByteArrayLiteral("[INFO] ") : QByteArrayLiteral("[ERROR] ");
    line += '[';
    line += DayText(when.date());
    line += ' ';
    line += TimeText(when.time());
    line += "] [HalvoPortal] ";
    line += text.toUtf8();
    line += '\n';
    return line;
}

QString GateLogFilePath(const QString& tgPath, const QDate& day)
{
    return AddSuffix(GateLogDir(tgPath)) + QString::fromLatin1(DayText(day)) + QStringLiteral(".log");
}

bool AppendGateLog(const QString& tgPath, GateLogLevel level, const QDateTime& when, const QString& text)
{
    return AppendGateLogLines(tgPath, level, when, QStringList{text});
}

bool AppendGateLogLines(const QString& tgPath, GateLogLevel level, const QDateTime& when, const QStringList& texts)
{
    if (tgPath.isEmpty())
        return false;
    std::lock_guard<std::mutex> writing(Closed().lock);
    if (Closed().paths.contains(RemoveSuffix(tgPath)))
        return false;
    const QString dir = GateLogDir(tgPath);
    if (!QFileInfo(dir).isDir()) {
        // One level at a time (no parents): when the gate folder is gone,
        // both fail and nothing is made.
        QDir(tgPath).mkdir(QStringLiteral(".tg"));
        if (!QDir(GateConfigDir(tgPath)).mkdir(QStringLiteral("tglog")) && !QFileInfo(dir).isDir())
            return false;
    }
    // O_APPEND and one write for all lines: lines of other threads and
    // processes land after them, never over them.
    const QByteArray file = QFile::encodeName(GateLogFilePath(tgPath, when.date()));
    const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    QByteArray head = GateLogLine(level, when, QString());
    head.chop(1);
    QByteArray lines;
    for (const QString& text : texts)
        lines += head + text.toUtf8() + '\n';
    qint64 done = 0;
    while (done < lines.size()) {
        const ssize_t written = ::write(fd, lines.constData() + done, static_cast<size_t>(lines.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += written;
    }
    ::close(fd);
    return done == lines.size();
}

void LogInfo(const QString& tgPath, const QString& text)
{
    AppendGateLog(tgPath, GateLogLevel::Info, QDateTime::currentDateTime(), text);
}

void LogError(const QString& tgPath, const QString& text)
{
    AppendGateLog(tgPath, GateLogLevel::Error, QDateTime::currentDateTime(), text);
}

void LogInfoLines(const QString& tgPath, const QStringList& texts)
{
    if (!texts.isEmpty())
        AppendGateLogLines(tgPath, GateLogLevel::Info, QDateTime::currentDateTime(), texts);
}

void CloseGateLog(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(Closed().lock);
    Closed().paths.insert(RemoveSuffix(tgPath));
}

void OpenGateLog(const QString& tgPath)
{
    std::lock_guard<std::mutex> lock(Closed().lock);
    Closed().paths.remove(RemoveSuffix(tgPath));
}
