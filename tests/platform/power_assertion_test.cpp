/*
 * Checks that TakePowerAssertion answers 0, raises the count by one, keeps the given name and
 * writes one log line. Qt's message handler is a plain function, so it reaches the test's list
 * through g_lines.
 */
#include "platform/power_assertion.h"

#include <QDebug>
#include <QStringList>

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

namespace {

QStringList* g_lines = nullptr;

void Capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_lines)
        g_lines->append(message);
}

} // namespace

TEST(PowerAssertion, RecordsTheRequestAndAnswersSuccess)
{
    QStringList lines;
    g_lines = &lines;
    const QtMessageHandler old = qInstallMessageHandler(Capture);
    // Compared as a difference, so earlier assertions in the process do not matter.
    const int before = PowerAssertionCount();

    EXPECT_EQ(TakePowerAssertion(QStringLiteral("Velbrook is active")), 0);

    qInstallMessageHandler(old);
    g_lines = nullptr;
    EXPECT_EQ(PowerAssertionCount(), before + 1);
    EXPECT_EQ(PowerAssertionName(), QStringLiteral("Velbrook is active"));
    EXPECT_EQ(lines, QStringList{QStringLiteral("Power Management set: 0")});
}
