// Destination folder of a received file: the download folder, then the
// account, workspace and sender levels that are switched on.
#pragma once

#include <QString>

// Appends "/" and name as one folder level; a name that is empty, "." or
// "..", or holds a slash, adds nothing (it could leave the download folder).
void append_folder_level(QString& folder, const QString& name);
