#include "screenshot.h"

#include <QCoreApplication>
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
    return QDir().mkpath(dir)
           && screen->grabWindow(0).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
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
    return import.waitForFinished(30000) && import.exitStatus() == QProcess::NormalExit && import.exitCode() == 0;
}
