// Clock helpers, the clock-seeded random number and time-stamped ids.
#ifndef VELBROOK_CORE_UNIQUE_ID_H
#define VELBROOK_CORE_UNIQUE_ID_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

// Fills tv with the wall-clock time; the system call's result (0 or -1).
int time_now(struct timeval* tv);
int64_t time_valuesec(const struct timeval* tv);
int time_valueusec(const struct timeval* tv);

// Re-seeds the C generator from the clock and draws one number, under one
// process-wide lock. Two calls within one microsecond give the same value.
unsigned int random_uint();

// Writes the current Unix seconds followed directly by text into out,
// cut to size - 1 characters and NUL-terminated. Returns 0.
int getuniquestring(const char* text, char* out, size_t size);

#endif
