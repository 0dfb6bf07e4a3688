// One waiting item of a transfer gate, handed to gate package creation.
#ifndef VELBROOK_CORE_PORTAL_FILE_H
#define VELBROOK_CORE_PORTAL_FILE_H

#include <QString>

struct PortalFile {
    QString dirPath;      // the folder that holds the item
    QString relativeDir;  // dirPath below the gate folder ("" directly in it, "/Sub"), or "/"
    QString absPath;      // the item; becomes the zip path when a folder item was zipped
    QString tgPath;       // the gate's folder
    QString fileName;     // the item's name
};

#endif
