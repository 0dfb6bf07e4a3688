// The events macOS gives a program at launch, made here from what Linux
// gives: the command line.
#ifndef VELBROOK_PLATFORM_LAUNCH_EVENTS_H
#define VELBROOK_PLATFORM_LAUNCH_EVENTS_H

#include <QString>
#include <QStringList>

class QEvent;
class QObject;

// A QFileOpenEvent for a path or a URL ("file:" URLs give their local path,
// other URLs their URL).
QEvent* MakeFileOpenEvent(const QString& pathOrUrl);

// The path or URL given at launch: the first argument after the program
// name that is not an option; empty when there is none.
QString LaunchDocument(const QStringList& arguments);

// Posts the launch document, if any, to target as a QFileOpenEvent. Call it
// once the receivers are connected: the event is delivered when the event
// loop runs, before any timer started at the same time fires.
void PostLaunchDocument(QObject* target, const QStringList& arguments);

// Posts one ApplicationActivate to target, delivered once the event loop
// runs. An X11 program whose window is not yet shown never becomes active by
// itself, so the activation that shows the first window is made here.
void PostLaunchActivation(QObject* target);

#endif
