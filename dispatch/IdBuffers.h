// Contiguous zero-filled 128-byte id buffers, as the transfer library takes
// id arrays: at most 127 bytes of each id's UTF-8 form, then NUL.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class IdBuffers {
public:
    IdBuffers() = default;
    explicit IdBuffers(const QStringList& ids);
    void append(const QString& id);
    int count() const { return m_count; }
    const char* data() const { return m_count ? m_data.constData() : nullptr; }

private:
    QByteArray m_data;
    int m_count = 0;
};

// The id text of a fixed-size record field (NUL-terminated within size).
QString id_from_field(const char* field, int size);
