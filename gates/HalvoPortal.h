// The one door through which the rest of the client reaches the transfer
// gates: the local API's gate routes list, read, create, change, delete,
// order, start and stop the gates of the user whose session is active.
//
// Owns the gate thread, which follows the core's session; the operations
// run on the caller's thread (a local API handler) and are forwarded to
// it. Paths lose every trailing "/" first, so "/a/b/" names the gate
// "/a/b". Every operation answers a GateResult code.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "GateRecords.h"
#include "GateResults.h"
#include "HGateWorkThread.h"

class HalvoCore;

class HalvoPortal : public QObject {
    Q_OBJECT

public:
    // The gate thread starts at once and follows core's session signals.
    explicit HalvoPortal(HalvoCore* core, QObject* parent = nullptr);
    HalvoPortal(HalvoCore* core, GateWorkOptions options, QObject* parent = nullptr);
    ~HalvoPortal() override;
    HalvoPortal(const HalvoPortal&) = delete;
    HalvoPortal& operator=(const HalvoPortal&) = delete;

    // On 0, gate holds the new gate as the registry reports it.
    int CreateTransGate(const TGBase& settings, int start, RealTimeGate& gate);
    // All gates of the user, in priority order.
    int GetTransGateList(QList<RealTimeGate>& gates);
    int GetTransGate(const QString& tgPath, RealTimeGate& gate);
    // Replaces a gate's settings; its creation time stays.
    int UpdateTransGate(const QString& tgPath, const TGBase& settings);
    int DeleteTransGate(const QString& tgPath);
    // 0 one place up, 1 one down, 2 to the beginning, 3 to the end.
    int MoveTransGate(const QString& tgPath, int operation);
    int SetTransGateIndex(const QString& tgPath, int index);
    int StartTransGate(const QString& tgPath);
    int StopTransGate(const QString& tgPath);

    HGateWorkThread* WorkThread() const { return m_work; }

private:
    HGateWorkThread* m_work;  // owned
};
