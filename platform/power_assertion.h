// Keeping the machine awake while the client runs. On macOS the client holds
// a "no idle sleep" power assertion for its whole run; this platform has no
// such call, so the stand-in records the request and answers success.
#ifndef VELBROOK_PLATFORM_POWER_ASSERTION_H
#define VELBROOK_PLATFORM_POWER_ASSERTION_H

#include <QString>

// Takes the assertion under the given name, writes "Power Management set: "
// and the result to the debug stream and returns the result (always 0).
int TakePowerAssertion(const QString& name);

// What was asked so far: the number of calls and the last name.
int PowerAssertionCount();
QString PowerAssertionName();

#endif
