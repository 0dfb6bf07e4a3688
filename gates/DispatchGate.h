// The registry's record of one gate: its settings, whether it is started,
// and the files that wait to be packaged.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <shared_mutex>

#include "GateRecords.h"

struct DispatchGate {
    QString tgPath;          // identity: absolute, no trailing "/"
    QString tgName;
    qint64 createTime = 0;
    quint64 pkgSize = 0;
    QString notes;
    QString projectID;
    QString ownerID;
    QStringList receiverIDs;
    int fileSortType = 0;
    int depth = 0;
    qint8 isShowHiddenFile = 0;
    quint8 uploadedOption = 0;
    int enable = 0;
    // Changed only by a thread that holds the registry's gate-list mutex
    // and this lock for writing; read under at least this lock for reading.
    QList<DispatchLiveFile*> liveFiles;
    std::shared_mutex lock;

    DispatchGate(const TGBase& base, quint8 uploaded, int enabled) : enable(enabled)
    {
        SetBase(base);
        uploadedOption = uploaded;
    }
    ~DispatchGate() { qDeleteAll(liveFiles); }
    DispatchGate(const DispatchGate&) = delete;
    DispatchGate& operator=(const DispatchGate&) = delete;

    // The twelve settings fields, uploadedOption included.
    void SetBase(const TGBase& b)
    {
        tgPath = b.tgPath;
        tgName = b.tgName;
        createTime = b.createTime;
        pkgSize = b.pkgSize;
        notes = b.notes;
        projectID = b.projectID;
        ownerID = b.ownerID;
        receiverIDs = b.receiverIDs;
        fileSortType = b.fileSortType;
        depth = b.depth;
        isShowHiddenFile = b.isShowHiddenFile;
        uploadedOption = b.uploadedOption;
    }
    RealTimeGate Report() const
    {
        RealTimeGate g;
        g.tgPath = tgPath;
        g.tgName = tgName;
        g.createTime = createTime;
        g.pkgSize = pkgSize;
        g.notes = notes;
        g.projectID = projectID;
        g.ownerID = ownerID;
        g.receiverIDs = receiverIDs;
        g.fileSortType = fileSortType;
        g.depth = depth;
        g.isShowHiddenFile = isShowHiddenFile;
        g.uploadedOption = uploadedOption;
        g.enable = enable;
        return g;
    }
};
