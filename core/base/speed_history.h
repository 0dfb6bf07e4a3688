// Speed history files: the samples of a finished task, kept at
// <AppData>/bitrate/<server domain>/<task id> as compact JSON
// {"bitrate":[...],"cycle":2000}.
#ifndef VELBROOK_CORE_SPEED_HISTORY_H
#define VELBROOK_CORE_SPEED_HISTORY_H

#include <QList>
#include <QString>

// Period of the samples in milliseconds, reported with every read.
constexpr int kSpeedSampleCycleMs = 2000;

// Whether text can name one folder or file: not empty, not "." or "..",
// no '/', '\\' or NUL.
bool IsSafePathComponent(const QString& text);

// The history file of a task, or empty when the domain or the task id is
// not a safe path component.
QString SpeedHistoryPath(const QString& domain, const QString& taskId);

// The file's JSON text for the samples.
QByteArray SpeedHistoryJson(const QList<int>& samples);

// Writes the file, creating its folders; false when that fails or the
// path is not safe.
bool WriteSpeedHistory(const QString& domain, const QString& taskId, const QList<int>& samples);

// Reads the file: 0, or 3 when it cannot be opened or is not JSON. A valid
// document that is not an object answers 0 and leaves cycle and samples
// unchanged. The samples from index start on are appended to samples.
int ReadSpeedHistory(const QString& domain, const QString& taskId, int start, int& cycle,
                     QList<int>& samples);

// Removes the file (nothing for an unsafe path).
void RemoveSpeedHistory(const QString& domain, const QString& taskId);

// samples from index start to the end; a negative start gives all.
QList<int> SamplesFrom(const QList<int>& samples, int start);

#endif
