// One row of the server chooser's list: "name (url)" and a delete mark.
// Object name: the server name; accessible name: the server URL (the key a
// deletion goes by); tooltip and label: "name (url)".
#ifndef VELBROOK_SHELL_ITEMWIDGETFILE_H
#define VELBROOK_SHELL_ITEMWIDGETFILE_H

#include <QWidget>

class QLabel;
class QPushButton;

class ItemWidgetFile : public QWidget {
    Q_OBJECT

public:
    explicit ItemWidgetFile(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    QPushButton* deleteButton() const;

signals:
    void signal_mouseClick(QString s);

public slots:
    // Forgets the row's server: the saved list, the file, the chooser, the
    // Server menu.
    void slot_buttonDelete();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QLabel* m_label = nullptr;
};

#endif
