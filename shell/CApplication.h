// The application object: a document handed at launch (an open-file event)
// starts the program in browser mode.
#ifndef VELBROOK_SHELL_CAPPLICATION_H
#define VELBROOK_SHELL_CAPPLICATION_H

#include <QApplication>

class CApplication : public QApplication {
    Q_OBJECT

public:
    CApplication(int& argc, char** argv);

signals:
    void sig_browserStartup(QString fileName);

protected:
    bool event(QEvent* e) override;
};

#endif
