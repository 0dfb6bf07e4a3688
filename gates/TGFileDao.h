// A gate's file table, tg_file of the gate's .tg/tgfile.db: one row for
// each file or empty folder that went into an automatic package.
#pragma once

#include <QList>
#include <QString>
#include <QVector>

#include "GateDatabase.h"
#include "GateRecords.h"

// One change of a tg_file row, as a batch of them applies it.
struct TGFileWrite {
    enum Kind { Update, Delete };
    Kind kind = Update;
    TGFile row;  // Update: the whole row, by its tgfid; Delete: its tgfid
};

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

    // How many rows equal each live entry in path, type, size and gate:
    // rowCounts[i] counts the rows of live[i]'s key at the first entry of
    // that key and is 0 at later entries of the same key. Reads no more of
    // a row than the four values. True when the table has at least one row.
    bool CountKnownFiles(const QList<DispatchLiveFile*>& live, QVector<int>* rowCounts);

    // One transaction each; a bad record (null, or refused by the table) is
    // logged and does not stop the others, but makes the answer false.
    bool InsertTGFile(const QList<TGFile*>* files);
    bool UpdateTGFile(const QList<TGFile*>* files);
    bool UpdateTGFile(const TGFile* file);
    bool DeleteTGFile(const QString& tgfid);
    // The rows with the tgfids of files, in one transaction; rows that
    // are not there count as deleted.
    bool DeleteTGFiles(const QList<TGFile*>* files);
    // The updates and deletions in order, in one transaction, with the
    // same statements as UpdateTGFile and DeleteTGFile.
    bool WriteTGFiles(const QList<TGFileWrite>& writes);

    // Makes the table unless the file has it; SetDatabase runs it on
    // every open, so a file left without its table by a crash gets it.
    // Also the index on fileID that the upload events look rows up by.
    void CreateTableOnLocalDB();

    static const char kCreateTable[];
    static const char kCreateFileIdIndex[];

    // Removes a database file with its write-ahead log, its shared-memory
    // index and its rollback journal, which belong to it alone. True when
    // none of them is left.
    static bool RemoveDatabaseFiles(const QString& databaseFile);

private:
    void SetDatabase(const QString& databaseFile);
    // Runs sql (a scan whose columns pathColumn, typeColumn, sizeColumn and
    // gateColumn hold the four values) and calls onMatch with the first
    // live index of the row's key for every row that equals a live entry.
    int ScanForLiveFiles(const char* sql, int pathColumn, int typeColumn, int sizeColumn, int gateColumn,
                         const QList<DispatchLiveFile*>& live,
                         const std::function<void(sqlite3_stmt*, int)>& onMatch);

    GateDatabase m_db;
};
