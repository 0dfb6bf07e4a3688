// Shared helpers of the gate tests: files in temporary folders and a
// capture of Qt's debug and warning lines.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// Writes content to path, making missing parent folders.
void WriteFile(const QString& path, const QByteArray& content = QByteArray());
void MakeDir(const QString& path);
QByteArray ReadFile(const QString& path);

// Paths of entries relative to base ("a/b.txt").
QStringList RelativePaths(const QList<QFileInfo>& entries, const QString& base);

// Polls done every 5 ms until it holds (true) or timeoutMs have passed.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Collects every Qt message line while it lives (any thread).
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    QStringList Lines() const;
    bool Contains(const QString& text) const;

private:
    static void Handler(QtMsgType, const QMessageLogContext&, const QString& msg);
};
