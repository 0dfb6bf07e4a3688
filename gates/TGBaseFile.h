// A gate's settings file, tgPath/.tg/tgbase.dat: the TGBase fields in their
// order as one big-endian QDataStream without header or version. Writes go
// through a temporary file that replaces the old one only when complete.
#pragma once

#include <QString>

#include "GateRecords.h"

// Reads the gate's settings into base: fields the file lacks keep the value
// they had, receiver names are appended. True when the file exists and
// the stored tgPath and ownerID equal the given ones exactly.
bool ReadTGBaseFile(const QString& tgPath, const QString& ownerID, TGBase& base);

// Writes base as the gate's settings file, replacing any old one; false
// when the file could not be written completely (the old one then stays).
bool WriteTGBaseFile(const QString& tgPath, const TGBase& base);

enum class TGBaseCreateResult {
    Created,
    Exists,   // the gate has a settings file already: nothing written
    Failed,   // the .tg folder or the file could not be made, or an old
              // tgfile.db could not be removed
};

// The settings file of a new gate: makes tgPath/.tg, removes a tgfile.db
// left there (with its log and journal) so that the gate starts with an
// empty file table, writes base
// with its uploadedOption as given.
TGBaseCreateResult CreateTGBaseFile(const QString& tgPath, const TGBase& base);

// uploadedOption as a gate update stores it: "keep" needs the overlay
// icons (a kept file shows its state there), so without them a kept file
// is moved to "Sent" instead.
quint8 StoredUploadedOption(quint8 uploadedOption, bool overlayAvailable);

// Rewrites the settings file of an existing gate. base.uploadedOption
// becomes the value stored (StoredUploadedOption with the overlay
// availability of this machine), so that the registry can hold the same.
// False when the file could not be written.
bool UpdateTGBaseFile(const QString& tgPath, TGBase& base);
