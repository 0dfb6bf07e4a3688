// The user's gate list, table tg_record of tg_record.db. Rows are never
// removed: a deleted gate has delete_tag 1, and every read and update
// looks at live rows only.
#pragma once

#include <QList>
#include <QString>

#include "GateDatabase.h"
#include "GateRecords.h"

class TGRecordDao {
public:
    explicit TGRecordDao(const QString& databaseFile);
    virtual ~TGRecordDao();
    TGRecordDao(const TGRecordDao&) = delete;
    TGRecordDao& operator=(const TGRecordDao&) = delete;

    // Appends the live gates, newest buildTime first (records belong to
    // the caller); true when at least one row was read.
    bool SearchTGRecord(QList<TGRecord*>* out);
    // Stores the record as a live row (delete_tag 0 whatever it holds).
    bool InsertTGRecord(const TGRecord* record);
    // Whether any row, deleted ones included, has this id (ids are never
    // given twice); true too when the table cannot be read.
    bool HasTGID(const QString& tgID);
    bool EnableTGRecord(const QString& tgPath);
    bool DisableTGRecord(const QString& tgPath);
    // Marks the gate's live row deleted.
    bool DeleteTGRecord(const QString& tgPath);

    // Makes the table unless the file has it; SetDatabase runs it on
    // every open, so a file left without its table by a crash gets it.
    void CreateTableOnLocalDB();

    static const char kCreateTable[];

private:
    void SetDatabase(const QString& databaseFile);

    GateDatabase m_db;
};
