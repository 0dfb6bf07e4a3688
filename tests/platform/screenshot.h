// Screenshots of what a windowed test shows, as PNG files in the build
// folder's "screenshots" folder, named after what they show.
#ifndef VELBROOK_TESTS_SCREENSHOT_H
#define VELBROOK_TESTS_SCREENSHOT_H

#include <QImage>
#include <QString>

#include <functional>

class QWidget;

// Shows the widget if needed, waits until it is on screen and saves it;
// false when it could not be shown or saved.
bool SaveScreenshot(QWidget* w, const QString& name);

// Saves the whole screen (windows of other processes on this display, or
// web content drawn by the browser engine, included).
bool SaveScreenImage(const QString& name);

// The whole screen now.
QImage GrabScreen();

// Serves events until what the screen shows satisfies pred (drawn by this
// or another process, or by the browser engine), at most ms.
bool WaitForScreen(const std::function<bool(const QImage&)>& pred, int ms = 30000);

// Saves the whole screen of another X display (e.g. ":5") with ImageMagick's
// import, for programs shown on a display of their own.
bool SaveDisplayImage(const QString& display, const QString& name);

#endif
