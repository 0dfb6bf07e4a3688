// A gate's file table, tg_file of the gate's .tg/tgfile.db: one row for
// each file or empty folder that went into an automatic package.
#pragma once

#include <QList>
#include <QString>

#include "GateDatabase.h"
#include "GateRecords.h"

class TGFileDao {
public:
    explicit TGFileDao(const QString& databaseFile);
    virtual ~TGFileDao();
    TGFileDao(const TGFileDao&) = delete;
    TGFileDao& operator=(const TGFileDao&) = delete;

    // Searches append new records that belong to the caller.
    // Every row; true when at least one was read.
    bool SearchTGFile(QList<TGFile*>* out);
    // The first row with that fileID; true when there was one.
    bool SearchTGFile(const QString& fileID, QList<TGFile*>* out);
    // Every row that equals one of the live entries in path, type, size and
    // gate, each row once; true when the table has at least one row.
    bool SearchTGFile(const QList<DispatchLiveFile*>& live, QList<TGFile*>* out);

    // One transaction each; a bad record (null, or refused by the table) is
    // logged and does not stop the others, but makes the answer false.
    bool InsertTGFile(const QList<TGFile*>* files);
    bool UpdateTGFile(const QList<TGFile*>* files);
    bool UpdateTGFile(const TGFile* file);
    bool DeleteTGFile(const QString& tgfid);
    // The rows with the tgfids of files, in one transaction; rows that
    // are not there count as deleted.
    bool DeleteTGFiles(const QList<TGFile*>* files);

    static const char kCreateTable[];

private:
    void SetDatabase(const QString& databaseFile);

    GateDatabase m_db;
};
