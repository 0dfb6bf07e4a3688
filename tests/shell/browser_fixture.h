// The real main window with its embedded browser, transfer core and local
// API (on a free port), against a loopback page server.
#ifndef VELBROOK_TESTS_SHELL_BROWSER_FIXTURE_H
#define VELBROOK_TESTS_SHELL_BROWSER_FIXTURE_H

#include "page_server.h"
#include "shell_fixture.h"

#include <QVariant>

class BrowserTest : public ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh shell (folders, local API port, page requests) within a test.
    void Restart();
    // As the program starts: core and local API included.
    void StartClient();
    // Waits until the pending login load has its result.
    bool WaitForLoadResult(int ms = 60000);
    // Runs script in the page and waits for its result.
    QVariant RunScript(const QString& script);
    // Starts the client and logs in to a server whose login page is html;
    // true once the main window shows it.
    bool StartLoggedIn(const QByteArray& html);

    PageServer m_pages;
};

#endif
