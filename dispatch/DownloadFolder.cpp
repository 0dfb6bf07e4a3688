/*
 * Extends a folder path in place by one checked level, silently skipping unusable names.
 */
#include "DownloadFolder.h"

void append_folder_level(QString& folder, const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')))
        return;
    folder += QLatin1Char('/');
    folder += name;
}
