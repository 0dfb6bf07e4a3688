/*
 * Puts gate paths into one form, without a trailing slash, and hands each operation to the gate
 * work thread object, whose result code goes back unchanged. Apart from that object the portal
 * keeps no state.
 */
#include "HalvoPortal.h"

#include "GateFiles.h"

HalvoPortal::HalvoPortal(HalvoCore* core, QObject* parent) : HalvoPortal(core, GateWorkOptions(), parent) {}

// The work thread object gets no QObject parent here, so the destructor has to delete it.
HalvoPortal::HalvoPortal(HalvoCore* core, GateWorkOptions options, QObject* parent)
    : QObject(parent), m_work(new HGateWorkThread(core, std::move(options)))
{
}

HalvoPortal::~HalvoPortal()
{
    // Pointers handed out by WorkThread() dangle from here on.
    delete m_work;
}

int HalvoPortal::CreateTransGate(const TGBase& settings, int start, RealTimeGate& gate)
{
    TGBase base = settings;
    base.tgPath = RemoveSuffix(base.tgPath);
    return m_work->CreateTransGate(base, start, gate);
}

int HalvoPortal::GetTransGateList(QList<RealTimeGate>& gates)
{
    return m_work->GetTransGateList(gates);
}

int HalvoPortal::GetTransGate(const QString& tgPath, RealTimeGate& gate)
{
    return m_work->GetTransGate(RemoveSuffix(tgPath), gate);
}

int HalvoPortal::UpdateTransGate(const QString& tgPath, const TGBase& settings)
{
    // Two paths are trimmed: tgPath names the gate to change, base.tgPath is the path inside the
    // new settings. Trimming just one could make the same gate look like two different paths.
    TGBase base = settings;
    base.tgPath = RemoveSuffix(base.tgPath);
    return m_work->UpdateTransGate(RemoveSuffix(tgPath), base);
}

int HalvoPortal::DeleteTransGate(const QString& tgPath)
{
    return m_work->DeleteTransGate(RemoveSuffix(tgPath));
}

int HalvoPortal::MoveTransGate(const QString& tgPath, int operation)
{
    return m_work->MoveTransGate(RemoveSuffix(tgPath), operation);
}

int HalvoPortal::SetTransGateIndex(const QString& tgPath, int index)
{
    return m_work->SetTransGateIndex(RemoveSuffix(tgPath), index);
}

int HalvoPortal::StartTransGate(const QString& tgPath)
{
    return m_work->StartTransGate(RemoveSuffix(tgPath));
}

int HalvoPortal::StopTransGate(const QString& tgPath)
{
    return m_work->StopTransGate(RemoveSuffix(tgPath));
}
