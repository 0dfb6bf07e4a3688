/*
 * Stores and reloads the speed samples of a task as one JSON file per domain and task id. Writing,
 * reading and removing all get their path from SpeedHistoryPath, whose empty result stops them
 * before the file is touched. Reading converts each element with SampleOf and then cuts the list
 * with SamplesFrom.
 */
#include "core/base/speed_history.h"

#include "core/base/private_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cmath>
#include <limits>

namespace {

QString HistoryFolder(const QString& domain)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/bitrate/") + domain;
}

// A JSON number as a 64-bit integer kept as int; non-numbers give 0.
int SampleOf(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = std::trunc(v.toDouble());
    qint64 wide;
    if (std::isnan(d))
        wide = 0;
    else if (d >= 9223372036854775807.0)
        wide = std::numeric_limits<qint64>::max();
    else if (d <= -9223372036854775808.0)
        wide = std::numeric_limits<qint64>::min();
    else
        wide = static_cast<qint64>(d);
    return static_cast<int>(wide);
}

}  // namespace

// Only a whole "." or ".." is refused, so "a..b" passes, while "../x" fails on its slash.
bool IsSafePathComponent(const QString& text)
{
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String(".."))
        return false;
    for (const QChar c : text) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            return false;
    }
    return true;
}

QString SpeedHistoryPath(const QString& domain, const QString& taskId)
{
    if (!IsSafePathComponent(domain) || !IsSafePathComponent(taskId))
        return QString();
    return HistoryFolder(domain) + QLatin1Char('/') + taskId;
}

QByteArray SpeedHistoryJson(const QList<int>& samples)
{
    QJsonArray arr;
    for (int s : samples)
        arr.append(s);
    QJsonObject obj;
    obj.insert(QStringLiteral("bitrate"), arr);
    obj.insert(QStringLiteral("cycle"), kSpeedSampleCycleMs);
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

bool WriteSpeedHistory(const QString& domain, const QString& taskId, const QList<int>& samples)
{
    const QString path = SpeedHistoryPath(domain, taskId);
    // The order matters: domain is joined into a folder name only after SpeedHistoryPath has
    // accepted it, and the file step runs only once there is a folder.
    if (path.isEmpty() || PrivateDataFolder(QStringLiteral("bitrate/") + domain).isEmpty() ||
        !MakeOwnerOnlyFile(path))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = SpeedHistoryJson(samples);
    // A short write counts as failure, and the explicit flush lets a late write error reach the
    // caller instead of being lost when the file closes.
    return file.write(text) == text.size() && file.flush();
}

int ReadSpeedHistory(const QString& domain, const QString& taskId, int start, int& cycle,
                     QList<int>& samples)
{
    const QString path = SpeedHistoryPath(domain, taskId);
    if (path.isEmpty())
        return 3;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 3;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return 3;
    if (!doc.isObject())
        return 0;
    const QJsonObject obj = doc.object();
    // A missing or non-numeric cycle gives 0, not kSpeedSampleCycleMs.
    cycle = obj.value(QStringLiteral("cycle")).toInt(0);
    QList<int> all;
    if (obj.contains(QStringLiteral("bitrate"))) {
        for (const QJsonValue& v : obj.value(QStringLiteral("bitrate")).toArray())
            all.append(SampleOf(v));
    }
    // start counts within the file, not within the caller's list: for a file holding 10, 20, 30,
    // start 1 appends 20 and 30 behind what samples already has.
    samples += SamplesFrom(all, start);
    return 0;
}

void RemoveSpeedHistory(const QString& domain, const QString& taskId)
{
    const QString path = SpeedHistoryPath(domain, taskId);
    if (!path.isEmpty())
        QFile::remove(path);
}

QList<int> SamplesFrom(const QList<int>& samples, int start)
{
    if (start <= 0)
        return samples;
    // With three samples, start 2 gives the last one and start 3 an empty list.
    return start >= samples.size() ? QList<int>() : samples.mid(start);
}
