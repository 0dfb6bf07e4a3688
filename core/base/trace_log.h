// The trace log: one process-wide diagnostic file,
// <AppData>/msg/msg-yyyyMMdd.txt, the date being that of the first line the
// process writes. Each call appends one line "[local time] [Trace] text".
#ifndef VELBROOK_CORE_TRACE_LOG_H
#define VELBROOK_CORE_TRACE_LOG_H

#include <QString>

#include <cstdio>

// Open trace file, or null before the first successful write. Guarded by
// the trace lock inside trace_log.cpp; use the functions below.
extern FILE* g_msgFp;

// Appends one line and flushes it; safe from any thread. A folder or file
// that cannot be made turns the call into a silent no-op. Never hand it a
// secret (token, application key).
void TraceDebug(const QString& message);

// Closes the trace file (the next TraceDebug opens it again).
void CloseTraceLog();

// Path of the file that a TraceDebug call now would open, for tests and
// tools: the folder and today's name.
QString TraceLogPathForToday();

#endif
