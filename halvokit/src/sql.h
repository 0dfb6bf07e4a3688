// A prepared SQLite statement with bound parameters, finalized on scope exit.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace hk {

// Owns one SQLite statement from prepare to finalize. Values are bound by 1-based index, step runs
// the statement, and columns are read by 0-based index while step has returned a row. A failed
// prepare leaves a null handle that ok reports. For another round, reset must come before new
// binds.
class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            st_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(st_); }
    // Two copies would finalize the same handle twice.
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return st_ != nullptr; }
    Stmt &bind(int i, const std::string &v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may bind temporaries.
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bind(int i, int64_t v)
    {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    // A failed prepare shows up here as SQLITE_ERROR, so callers that check the step result may
    // skip ok.
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    void reset()
    {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string text(int c) const
    {
        const unsigned char *t = sqlite3_column_text(st_, c);
        // The byte count keeps embedded zero bytes; SQL NULL becomes an empty string.
        return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
    int i32(int c) const { return sqlite3_column_int(st_, c); }

private:
    sqlite3_stmt *st_ = nullptr;
};

}  // namespace hk
