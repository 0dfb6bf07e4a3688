// The table of UI texts. Each text is looked up through Qt's translation
// system under its key (context "QObject"); the key is the source text, so
// a key without a loaded translation shows the key itself. Rebuilt at every
// language switch; readers copy texts, never keep references.
#ifndef VELBROOK_SHELL_CTEXT_H
#define VELBROOK_SHELL_CTEXT_H

#include <QString>

class CText {
public:
    CText();

    // Number of texts, their keys in member order, and a text by index.
    static constexpr int kCount = 45;
    static const char* Key(int index);
    const QString& At(int index) const;

    QString Server;
    QString ExitServer;
    QString Help;
    QString About;
    QString MachineCode;
    QString CheckUpdate;
    QString ServerName;
    QString OK;
    QString Cancel;
    QString Tip;
    QString MachineCodeIs;
    QString UseNewestVersion;
    QString ConnectFailed;
    QString LowPermission;
    QString Language;
    QString Chinese;
    QString English;
    QString Version;
    QString TransferLog;
    QString Copy;
    QString Paste;
    QString Cut;
    QString Back;
    QString Forward;
    QString Reload;
    QString SelectAll;
    QString SaveAs;
    QString OriginalFile;
    QString FindNewVerIsDown;
    QString CheckUpdateFailed;
    QString Setting;
    QString AutoStart;
    QString MiniTray;
    QString Exit;
    QString ConnectNewServer;
    QString ServerAddress;
    QString ServerAlias;
    QString Continue;
    QString SelectServer;
    QString BrowserModel;
    QString ExitBrowserModel;
    QString SwitchModelTip;
    QString SetDefaultServer;
    QString UserManual;
    QString Tutotial;
};

#endif
