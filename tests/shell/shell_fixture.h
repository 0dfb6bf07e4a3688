// A fresh shell per test: its own application data folder, the main window
// and the login window built as the program builds them at start-up.
#ifndef VELBROOK_TESTS_SHELL_FIXTURE_H
#define VELBROOK_TESTS_SHELL_FIXTURE_H

#include "qt_gtest_print.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

// A server list as "name|url|1; name|url|0" (1: default), for comparisons.
QString ServerMarks(const ServerList& list);

// The main window without a browser engine: page loads are recorded as
// "handle_load" commands (name, URL, "true"/"false") and go nowhere.
class RecordingMainWindow : public CMainWindow {
public:
    void handle_load(QString sName, QString sUrl, bool isLogin) override;
    QList<QStringList> loads;
};

class QWidget;

// Once find() names a visible window (polled from the event loop, up to
// 30 s), act(window) runs; act must close a modal window it was given.
void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act);
// The same for the running modal dialog.
void WhenModal(std::function<void(QWidget*)> act);

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The application data folder of this test (not created).
    QString DataFolder() const;
    // Writes ServerConfig.xml (creating the folder).
    void WriteServerFile(const QByteArray& xml) const;
    // A ServerConfig.xml with these servers: {name, url, default}.
    static QByteArray ServerXml(const ServerList& servers);

    // Main window (recording its page loads), login window, menus, texts
    // and the login window's first mode, as at start-up; the login window
    // carries the menu bar.
    // window: the main window to start with (null: a recording one).
    void StartShell(CMainWindow* window = nullptr);

    // Saves a PNG of the widget into the build folder's screenshots.
    static void Screenshot(QWidget* w, const QString& name);

    // The handle_load records so far.
    QList<QStringList> Loads() const;

    QTemporaryDir m_home;
    int m_round = 0; // SetUp may run again inside a table test
    CMainWindow* mw = nullptr;
    CLoginUI* login = nullptr;
};

#endif
