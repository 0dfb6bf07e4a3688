/*
 * Packs ids into equal slots laid end to end, and reads an id back from such a field.
 */
#include "IdBuffers.h"

#include <cstring>

#include "halvokit/halvokit.h"

IdBuffers::IdBuffers(const QStringList& ids)
{
    m_data.reserve(ids.size() * HLVC_ID_SIZE);
    for (const QString& id : ids)
        append(id);
}

void IdBuffers::append(const QString& id)
{
    QByteArray utf8 = id.toUtf8();
    if (utf8.size() > HLVC_ID_SIZE - 1)
        utf8.truncate(HLVC_ID_SIZE - 1);
    const int at = m_data.size();
    // The zeroed slot goes in first, so the copy leaves at least one NUL after the text.
    m_data.append(QByteArray(HLVC_ID_SIZE, '\0'));
    std::memcpy(m_data.data() + at, utf8.constData(), static_cast<size_t>(utf8.size()));
    ++m_count;
}

QString id_from_field(const char* field, int size)
{
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(size));
    // Without a NUL the whole field counts.
    const int len = nul ? static_cast<int>(static_cast<const char*>(nul) - field) : size;
    return QString::fromUtf8(field, len);
}
