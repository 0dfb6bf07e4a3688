/*
 * Picks the document out of the command line, wraps it in a QFileOpenEvent and posts it; a
 * separate call posts the activation. postEvent takes ownership of the event, so nothing here
 * deletes it.
 */
#include "platform/launch_events.h"

#include <QCoreApplication>
#include <QFileOpenEvent>
#include <QUrl>

QEvent* MakeFileOpenEvent(const QString& pathOrUrl)
{
    const QUrl url(pathOrUrl, QUrl::StrictMode);
    // A scheme of one letter would be a drive, not a URL; a bare path has none.
    if (url.isValid() && url.scheme().size() > 1)
        return new QFileOpenEvent(url);
    return new QFileOpenEvent(pathOrUrl);
}

QString LaunchDocument(const QStringList& arguments)
{
    // Index 0 is the program name. An option's separate value counts as a document: "-x a.txt"
    // gives "a.txt".
    for (int i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(QLatin1Char('-')))
            return arguments[i];
    }
    return QString();
}

void PostLaunchDocument(QObject* target, const QStringList& arguments)
{
    const QString document = LaunchDocument(arguments);
    if (!document.isEmpty())
        QCoreApplication::postEvent(target, MakeFileOpenEvent(document));
}

void PostLaunchActivation(QObject* target)
{
    QCoreApplication::postEvent(target, new QEvent(QEvent::ApplicationActivate));
}
