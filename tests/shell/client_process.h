// Support for tests that start velbrook-client as a program: a free port,
// and the program's output read while the test's event loop keeps running.
#ifndef VELBROOK_TESTS_SHELL_CLIENT_PROCESS_H
#define VELBROOK_TESTS_SHELL_CLIENT_PROCESS_H

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

// A port nothing listens on right now (0 when none could be found).
inline int FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// The program's output so far, read without blocking the event loop.
struct ProcessOutput {
    QProcess& process;
    QByteArray out;
    QByteArray err;
    void Read()
    {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
    }
    bool WaitFor(const QByteArray& stream, const QByteArray& text, int ms)
    {
        return QTest::qWaitFor(
            [&] {
                Read();
                return stream.contains(text);
            },
            ms);
    }
    bool WaitForOut(const QByteArray& text, int ms) { return WaitFor(out, text, ms); }
    bool WaitForErr(const QByteArray& text, int ms) { return WaitFor(err, text, ms); }
};

#endif
