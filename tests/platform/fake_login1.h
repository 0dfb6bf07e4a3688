// A small login1 for tests: on a bus of the test's own it owns
// org.freedesktop.login1 and answers Manager.Inhibit the way the session
// manager does, with one end of a pipe whose other end it keeps, so it sees
// when the caller lets go of the lock. It serves on a thread of its own.
#ifndef VELBROOK_TESTS_FAKE_LOGIN1_H
#define VELBROOK_TESTS_FAKE_LOGIN1_H

#include <QList>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <vector>

class FakeLogin1 : public QThread {
public:
    struct Call {
        QString what, who, why, mode;
    };

    explicit FakeLogin1(const QString& busAddress);
    ~FakeLogin1() override;

    // Starts serving; true once the name is owned on the bus.
    bool Start();

    QList<Call> Calls() const;
    // Whether the lock handed out by call i is still open anywhere.
    bool Held(int i) const;

    // Called on the serving thread for each Inhibit; the write end to hand out.
    int RecordCall(const Call& call);

protected:
    void run() override;

private:
    QString m_address;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    bool m_serving = false;
    QList<Call> m_calls;
    std::vector<int> m_readEnds;
};

#endif
