// A D-Bus message bus of the test's own (dbus-daemon in a temporary
// folder), standing in for the system bus: services registered on it are
// reached only by whoever is given its address.
#ifndef VELBROOK_TESTS_PRIVATE_BUS_H
#define VELBROOK_TESTS_PRIVATE_BUS_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon; true once it accepts connections.
    bool Start();
    // Its address, for QDBusConnection::connectToBus or
    // DBUS_SYSTEM_BUS_ADDRESS.
    QString Address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

#endif
