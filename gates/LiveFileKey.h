// The identity by which new-file detection knows a gate entry: path, type,
// size and gate (the modification time is recorded, never compared).
#pragma once

#include <QHash>
#include <QString>

#include "GateRecords.h"

struct LiveFileKey {
    QString path;
    qint32 type = 0;
    quint64 size = 0;
    QString tgPath;

    static LiveFileKey Of(const DispatchLiveFile& f) { return {f.path, f.type, f.size, f.tgPath}; }
    static LiveFileKey Of(const TGFile& f) { return {f.tgfpath_Abs, f.tgftype, f.tgfsize, f.tgPath}; }

    bool operator==(const LiveFileKey& o) const
    {
        return type == o.type && size == o.size && path == o.path && tgPath == o.tgPath;
    }
};

inline uint qHash(const LiveFileKey& k, uint seed = 0)
{
    return qHash(k.path, seed) ^ qHash(k.size, seed) ^ (uint(k.type) * 0x9e3779b9u) ^ (qHash(k.tgPath, seed) << 1);
}
