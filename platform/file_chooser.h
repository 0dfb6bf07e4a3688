// Native file and folder choosers, shown on the GUI thread.
#ifndef VELBROOK_PLATFORM_FILE_CHOOSER_H
#define VELBROOK_PLATFORM_FILE_CHOOSER_H

#include <QString>
#include <QStringList>

#include <functional>

// The open-files dialog: the chosen paths, empty when cancelled. GUI
// thread only; without a widget application (a headless run) it answers
// as a cancelled dialog.
QStringList ChooseFilesDialog();
// The choose-folder dialog: the chosen folder, empty when cancelled.
QString ChooseFolderDialog();

// Answers the choices in place of the dialogs (tests); a null member keeps
// that dialog. Called on the GUI thread.
struct FileChooserSeam {
    std::function<QStringList()> files;
    std::function<QString()> folder;
};
void SetFileChooserSeam(FileChooserSeam seam);

#endif
