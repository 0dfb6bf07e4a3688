// GoogleTest main for the gate tests: a QCoreApplication (Qt's SQL driver
// needs one) whose HOME and XDG folders are a fresh temporary folder, so no
// test touches the user's own data.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (home.isValid()) {
        const QByteArray h = home.path().toUtf8();
        setenv("HOME", h.constData(), 1);
        setenv("XDG_DATA_HOME", (h + "/data").constData(), 1);
        setenv("XDG_CONFIG_HOME", (h + "/config").constData(), 1);
        setenv("XDG_CACHE_HOME", (h + "/cache").constData(), 1);
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velbrook-gates-test"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
