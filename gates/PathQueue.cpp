/*
 * Keeps two containers in step: a hash from path to number and a map from number to path, whose
 * ascending numbers give the insertion order.
 */
#include "PathQueue.h"

bool PathQueue::Add(const QString& path)
{
    if (m_index.contains(path))
        return false;
    m_index.insert(path, m_next);
    m_order.emplace(m_next, path);
    // Numbers are not reused: add a (0) and b (1), remove a, add it again (2), and the order is b,
    // a.
    ++m_next;
    return true;
}

bool PathQueue::Remove(const QString& path)
{
    const auto it = m_index.find(path);
    if (it == m_index.end())
        return false;
    m_order.erase(it.value());
    m_index.erase(it);
    return true;
}

QString PathQueue::Front() const
{
    return m_order.empty() ? QString() : m_order.begin()->second;
}

QStringList PathQueue::Paths() const
{
    QStringList out;
    out.reserve(int(m_order.size()));
    for (const auto& entry : m_order)
        out.append(entry.second);
    return out;
}

QStringList PathQueue::TakeIf(const std::function<bool(const QString&)>& pred)
{
    QStringList taken;
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (pred(it->second)) {
            taken.append(it->second);
            // The index entry goes first, because erasing the map entry destroys the path it is
            // looked up by.
            m_index.remove(it->second);
            it = m_order.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}
