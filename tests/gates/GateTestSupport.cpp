/*
 * Offers file helpers, a capture of Qt log messages and a polling wait. Qt takes a plain function
 * as message handler, so captured lines live in file-level variables shared by every
 * MessageCapture. Only one capture should therefore exist at a time.
 */
#include "GateTestSupport.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <thread>

namespace {

std::mutex g_captureMutex;
QStringList g_lines;  // guarded by g_captureMutex
QtMessageHandler g_previous = nullptr;

} // namespace

void WriteFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

void MakeDir(const QString& path)
{
    QDir().mkpath(path);
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened looks the same as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList RelativePaths(const QList<QFileInfo>& entries, const QString& base)
{
    QStringList out;
    const QDir dir(base);
    for (const QFileInfo& e : entries)
        out.append(dir.relativeFilePath(e.absoluteFilePath()));
    return out;
}

MessageCapture::MessageCapture()
{
    std::lock_guard<std::mutex> lock(g_captureMutex);
    // Drops lines left by an earlier capture, since the destructor keeps them.
    g_lines.clear();
    g_previous = qInstallMessageHandler(&MessageCapture::Handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(g_previous);
}

void MessageCapture::Handler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    std::lock_guard<std::mutex> lock(g_captureMutex);
    // Messages are stored only and not passed on to the previous handler.
    g_lines.append(msg);
}

QStringList MessageCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_captureMutex);
    return g_lines;
}

bool MessageCapture::Contains(const QString& text) const
{
    const QStringList lines = Lines();
    for (const QString& l : lines) {
        if (l.contains(text))
            return true;
    }
    return false;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so even a timeout of 0 checks once, and the last
    // sleep is followed by one more check.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
