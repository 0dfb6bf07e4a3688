/*
 * Saves pictures of a widget, the primary screen or another X display as PNG files in one folder,
 * and polls the screen until a condition holds. A widget is rendered through grab(), the screen is
 * read through grabWindow, and another display is left to a child process. The saving functions
 * create the folder first and return false on failure.
 */
#include "screenshot.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

bool SaveScreenshot(QWidget* w, const QString& name)
{
    if (!w->isVisible())
        w->show();
    if (!QTest::qWaitForWindowExposed(w))
        return false;
    // Handles what is still queued after the window was exposed, such as layout and paint events.
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(VELBROOK_SCREENSHOT_DIR);
    return QDir().mkpath(dir)
           && w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool SaveScreenImage(const QString& name)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(VELBROOK_SCREENSHOT_DIR);
    // Window id 0 means the whole screen.
    return QDir().mkpath(dir)
           && screen->grabWindow(0).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QImage GrabScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the image is null, so a pred given to WaitForScreen must cope with that.
    return screen ? screen->grabWindow(0).toImage() : QImage();
}

bool WaitForScreen(const std::function<bool(const QImage&)>& pred, int ms)
{
    // A grab of the whole screen is dear: look a few times a second.
    const QDeadlineTimer deadline(ms);
    // The screen is looked at before the deadline is checked, so even ms = 0 gives one look and a
    // change during the last wait still counts.
    while (!pred(GrabScreen())) {
        if (deadline.hasExpired())
            return false;
        // qWait serves events, so windows of this process can go on drawing.
        QTest::qWait(50);
    }
    return true;
}

bool SaveDisplayImage(const QString& display, const QString& name)
{
    const QString dir = QStringLiteral(VELBROOK_SCREENSHOT_DIR);
    if (!QDir().mkpath(dir))
        return false;
    QProcess import;
    import.start(QStringLiteral("import"),
                 {QStringLiteral("-display"), display, QStringLiteral("-window"), QStringLiteral("root"),
                  dir + QLatin1Char('/') + name + QStringLiteral(".png")});
    // The wait also fails when import could not be started. The exit code means something only
    // after a normal exit.
    return import.waitForFinished(30000) && import.exitStatus() == QProcess::NormalExit && import.exitCode() == 0;
}
