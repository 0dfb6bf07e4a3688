/*
 * Asks the user for files or a folder through Qt's dialogs, unless a seam callback is set, whose
 * answer is then returned instead. Each call works on a copy of the seam taken under the mutex, so
 * no lock is held while a callback or dialog runs.
 */
#include "platform/file_chooser.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_seamMutex;
FileChooserSeam g_seam;

FileChooserSeam Seam()
{
    QMutexLocker locker(&g_seamMutex);
    return g_seam;
}

bool HaveWidgets()
{
    // Null without an application object and also for a plain QCoreApplication, under which
    // widgets cannot be created.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

void SetFileChooserSeam(FileChooserSeam seam)
{
    QMutexLocker locker(&g_seamMutex);
    g_seam = std::move(seam);
}

QStringList ChooseFilesDialog()
{
    const FileChooserSeam seam = Seam();
    if (seam.files)
        return seam.files();
    if (!HaveWidgets())
        return {};
    return QFileDialog::getOpenFileNames(nullptr, QString(), QDir::homePath(), QString());
}

QString ChooseFolderDialog()
{
    const FileChooserSeam seam = Seam();
    if (seam.folder)
        return seam.folder();
    if (!HaveWidgets())
        return {};
    return QFileDialog::getExistingDirectory(nullptr, QString(), QDir::homePath(),
                                             QFileDialog::ShowDirsOnly);
}
