// A list of paths without duplicates, in insertion order: adding a path
// already there keeps its place. Adding, removing and the membership test
// do not walk the list, so gates with many thousands of watched files stay
// cheap. Not locked: its owner guards it.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

class PathQueue {
public:
    bool Add(const QString& path);     // false when already there
    bool Remove(const QString& path);  // false when not there
    bool Contains(const QString& path) const { return m_index.contains(path); }
    QString Front() const;             // empty when empty
    QStringList Paths() const;
    // Takes out every path for which pred holds, in order.
    QStringList TakeIf(const std::function<bool(const QString&)>& pred);
    int Size() const { return m_index.size(); }

private:
    qint64 m_next = 0;
    QHash<QString, qint64> m_index;
    std::map<qint64, QString> m_order;
};
