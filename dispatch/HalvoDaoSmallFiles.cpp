/*
 * Writes, deletes and reads back the rows of small_file, and collects paths from dispatch_file.
 * Callers on several threads are serialized by m_mutex, which each method holds from start to end.
 * The two writing methods run their loop inside InTransaction and report failure by returning
 * false from the lambda. The order in which a list was inserted is stored with its rows and
 * decides the order in which they are read.
 */
#include "HalvoDao.h"

#include <QSqlQuery>
#include <QVariant>

bool HalvoDao::InsertSmallFile(QList<SFile*> const* files)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return InTransaction([&] {
        QSqlQuery q(m_db);
        if (!q.prepare(QStringLiteral("insert into small_file(file_abs,file_path,file_size,file_mode,"
                                      "combination_fname,cursor,delete_tag) values(?,?,?,?,?,?,?)")))
            return false;
        for (int i = 0; i < files->size(); ++i) {
            SFile const* s = files->at(i);
            q.bindValue(0, s->file_abs);
            q.bindValue(1, s->file_path);
            q.bindValue(2, static_cast<qulonglong>(s->file_size));
            q.bindValue(3, s->file_mode);
            q.bindValue(4, s->combination_fname);
            // The list index becomes the sort key of SearchSmallFile. Each call starts again at 0,
            // so lists (a, b) and (c, d) inserted one after the other are read as a, c, b, d.
            q.bindValue(5, i);
            q.bindValue(6, 0);
            if (!q.exec())
                return false;
        }
        return true;
    });
}

bool HalvoDao::DeleteSmallFile(QStringList const& containers)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return InTransaction([&] {
        QSqlQuery q(m_db);
        if (!q.prepare(QStringLiteral("delete from small_file where combination_fname=?")))
            return false;
        for (const QString& c : containers) {
            q.bindValue(0, c);
            if (!q.exec())
                return false;
        }
        return true;
    });
}

// Appends new SFile objects that the caller must free. False means either a failed query or no
// matching row.
bool HalvoDao::SearchSmallFile(QList<SFile*>* files)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // id keeps the insertion order among rows of equal cursor.
    if (!q.exec(QStringLiteral("select id,file_abs,file_path,file_size,file_mode,combination_fname "
                               "from small_file where delete_tag = 0 order by cursor asc, id asc")))
        return false;
    bool any = false;
    while (q.next()) {
        auto* s = new SFile();
        s->file_abs = q.value(1).toString();
        s->file_path = q.value(2).toString();
        s->file_size = q.value(3).toULongLong();
        s->file_mode = q.value(4).toInt();
        s->combination_fname = q.value(5).toString();
        files->append(s);
        any = true;
    }
    return any;
}

void HalvoDao::SearchMergeFile(QStringList const& taskIds, QStringList& containers)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("select filePath_Abs from dispatch_file where task_id = ? and fileComposition=?")))
        return;
    for (const QString& id : taskIds) {
        q.bindValue(0, id);
        q.bindValue(1, 4);
        // A failing id is skipped, so the paths of the other ids are still collected.
        if (!q.exec())
            continue;
        while (q.next())
            containers.append(q.value(0).toString());
    }
}
