// Each gate's own day log, tgPath/.tg/tglog/yyyy-MM-dd.log. One whole line
// per call, appended and closed again, so lines of different threads never
// mix. A gate folder that is gone is never made again by a late line, nor
// the .tg folder of a deleted gate: the line is then dropped.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

void LogInfo(const QString& tgPath, const QString& text);
void LogError(const QString& tgPath, const QString& text);
// Information lines of one moment, appended together: what a pass over a
// big folder found costs one write, not one per file.
void LogInfoLines(const QString& tgPath, const QStringList& texts);

enum class GateLogLevel { Info, Error };

// The line that a call at the given local time writes, line feed included,
// and the file it goes to; LogInfo and LogError use these with the time of
// the call.
QByteArray GateLogLine(GateLogLevel level, const QDateTime& when, const QString& text);
QString GateLogFilePath(const QString& tgPath, const QDate& day);
// Appends the line at that time; false when nothing was written.
bool AppendGateLog(const QString& tgPath, GateLogLevel level, const QDateTime& when, const QString& text);
bool AppendGateLogLines(const QString& tgPath, GateLogLevel level, const QDateTime& when, const QStringList& texts);

// A gate that is being deleted: from the return on, no line of tgPath is
// written (a write under way has ended), so its .tg can be removed for
// good. A gate made again at the same path opens its log again.
void CloseGateLog(const QString& tgPath);
void OpenGateLog(const QString& tgPath);
