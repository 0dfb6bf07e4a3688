/*
 * Supplies the default settings record and the checks for plan times and numeric ranges.
 */
#include "core/base/settings_options.h"

#include <QStandardPaths>
#include <QTime>

SettingOptions DefaultSettingOptions()
{
    SettingOptions o;
    o.DownloadDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return o;
}

bool IsPlanTime(const QString& text)
{
    return QTime::fromString(text, QStringLiteral("hh:mm:ss")).isValid();
}

bool LogLevelInRange(int value)
{
    return static_cast<unsigned>(value) <= 4u;
}

bool ConcurrentNumInRange(int value)
{
    // 0 wraps round to the largest unsigned value, so one comparison rejects 0, negatives and 7
    // upwards.
    return static_cast<unsigned>(value) - 1u <= 5u;
}

bool LanguageInRange(int value)
{
    return static_cast<unsigned>(value) <= 2u;
}
