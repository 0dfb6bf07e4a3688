// Comparing two folder trees for the tests that send folders: same relative
// paths (files and folders, hidden ones too) and byte-identical files.
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <map>

namespace compare_trees_detail {

// Every entry below root by its path from root: "<dir>" for a folder, else
// the file's own path.
inline std::map<QString, QString> TreeOf(const QString& root)
{
    std::map<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        out[path.mid(root.size())] = info.isDir() ? QStringLiteral("<dir>") : path;
    }
    return out;
}

inline bool SameBytes(const QString& a, const QString& b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

}  // namespace compare_trees_detail

// Empty when the trees are the same, else what differs (ten findings at
// the most).
inline QString CompareTrees(const QString& expected, const QString& actual)
{
    using compare_trees_detail::SameBytes;
    using compare_trees_detail::TreeOf;
    const auto want = TreeOf(expected);
    const auto got = TreeOf(actual);
    QStringList problems;
    for (const auto& [rel, path] : want) {
        auto it = got.find(rel);
        if (it == got.end())
            problems << "missing " + rel;
        else if ((path == "<dir>") != (it->second == "<dir>"))
            problems << "kind differs " + rel;
        else if (path != "<dir>" && !SameBytes(path, it->second))
            problems << "content differs " + rel;
    }
    for (const auto& [rel, path] : got) {
        if (want.count(rel) == 0)
            problems << "extra " + rel;
    }
    if (problems.size() > 10)
        problems = problems.mid(0, 10) << QStringLiteral("...");
    return problems.join(QStringLiteral("; "));
}
