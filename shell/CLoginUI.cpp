// The login window's widgets, look, texts and modes.
#include "shell/CLoginUI.h"

#include "shell/CCombox.h"
#include "shell/CMainWindow.h"
#include "shell/CText.h"
#include "shell/NoFocusRectStyle.h"
#include "shell/ShellGlobals.h"

#include <QCheckBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>

namespace {

const char kAliasPlaceholder[] = "eg: xxx server";
// Used twice, as the left margin of the prefix row and as padding-left in the edits' style sheet,
// so the prefix and the text of both edits start on the same vertical line.
const int kEditPadding = 15;
const char kLogo[] = ":/resource/image/logo.svg";
const char kSmallLogo[] = ":/resource/image/logo_small.svg";

} // namespace

CLoginUI::CLoginUI(QWidget* parent) : QMainWindow(parent)
{
    // The size is fixed because the children sit at absolute coordinates and no layout would move
    // them.
    setFixedSize(500, 593);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::white));
    setPalette(pal);
    setWindowTitle(QStringLiteral("Velbrook Client"));
    // Minimise and close, no maximise: the hints only take effect on X11
    // together with CustomizeWindowHint.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setObjectName(QStringLiteral("login"));
    // The widgets must exist first: the next two calls use the pointers unchecked. The captions
    // and button texts stay empty until handle_translator runs.
    buildWidgets();
    styleWidgets();
    connectWidgets();
}

CLoginUI::~CLoginUI() = default;

// Creates the widgets and places those whose position never changes. The default box and Continue
// move with the mode, so handle_switch_login places them; the links and the browser text are
// placed by handle_translator, the links because their width follows the text.
void CLoginUI::buildWidgets()
{
    m_serverList = new QListWidget;
    m_state = new QLabel(this);
    m_logo = new QLabel(this);
    m_heading = new QLabel(this);
    m_addressCaption = new QLabel(this);
    m_aliasCaption = new QLabel(this);

    m_address = new QLineEdit(this);
    m_prefix = new QLabel(QStringLiteral("https://"), m_address);
    m_prefix->setEnabled(false);
    QFont prefixFont = m_prefix->font();
    prefixFont.setPixelSize(12);
    m_prefix->setFont(prefixFont);
    // The prefix sits where the edit's text would start (its 15 px left
    // padding), and the typed text starts right after the prefix.
    auto* prefixRow = new QHBoxLayout(m_address);
    prefixRow->setContentsMargins(kEditPadding, 0, 0, 0);
    prefixRow->setSpacing(0);
    prefixRow->addWidget(m_prefix);
    prefixRow->addStretch();
    // Measured after the 12 px font is set, or the width would be that of another font. The margin
    // adds to the style sheet's padding: a prefix 40 px wide gives 42, so typing starts 15 + 42 px
    // from the left, inside the border.
    m_address->setTextMargins(m_prefix->fontMetrics().horizontalAdvance(m_prefix->text()) + 2, 0,
                              0, 0);

    m_chooser = new CCombox(this);
    // The rows added by handle_addServer are item widgets and their items carry no text of their
    // own. Only an editable combo box shows whatever setCurrentText is given, without a matching
    // item.
    m_chooser->setEditable(true);
    m_chooser->setFocusPolicy(Qt::NoFocus);
    // Model before view: setView puts the view on the combo box's model, and a QListWidget accepts
    // no model but its own. The combo box then owns the list, which is why it was created without
    // a parent.
    m_chooser->setModel(m_serverList->model());
    m_chooser->setView(m_serverList);
    auto* noFocus = new NoFocusRectStyle;
    // setStyle does not take ownership, so the list is made the parent and the style goes with it.
    noFocus->setParent(m_serverList);
    m_serverList->setStyle(noFocus);

    m_default = new QCheckBox(this);
    m_default->setFocusPolicy(Qt::NoFocus);
    m_alias = new QLineEdit(this);
    m_alias->setPlaceholderText(QString::fromLatin1(kAliasPlaceholder));
    m_continue = new QPushButton(this);
    m_newServer = new QPushButton(this);
    m_selectServer = new QPushButton(this);
    m_bottomLogo = new QLabel(this);
    m_browserText = new QLabel(this);
    m_browserLink = new QPushButton(this);

    m_state->setGeometry(0, 38, 500, 16);
    m_logo->setGeometry(85, 63, 330, 170);
    m_heading->setGeometry(0, 236, 500, 23);
    m_addressCaption->setGeometry(102, 269, 300, 23);
    // The chooser and the address edit share one rectangle; handle_switch_login shows one and
    // hides the other.
    m_chooser->setGeometry(100, 292, 300, 36);
    m_address->setGeometry(100, 292, 300, 36);
    m_aliasCaption->setGeometry(102, 341, 300, 23);
    m_alias->setGeometry(100, 364, 300, 36);
    m_bottomLogo->setGeometry((width() - 200) / 2, 524, 200, 40);
}

void CLoginUI::styleWidgets()
{
    m_state->setAlignment(Qt::AlignCenter);
    m_state->setStyleSheet(QStringLiteral("color:rgba(51, 51, 51, 1);font-size:12px;"));
    m_logo->setStyleSheet(QStringLiteral("border-image:url(%1);").arg(QLatin1String(kLogo)));
    m_heading->setAlignment(Qt::AlignCenter);
    m_heading->setStyleSheet(QStringLiteral("color:rgba(16, 16, 16, 1);font-size:14px;"));
    const QString caption = QStringLiteral("color:rgba(51, 51, 51, 1);font-size:12px;");
    m_addressCaption->setStyleSheet(caption);
    m_aliasCaption->setStyleSheet(caption);

    m_chooser->setStyleSheet(QStringLiteral(
        "QComboBox{padding-left:15px;border-radius:4px;border:1px solid rgba(221, 221, 221, 1);"
        "font-size:12px;background:#F0F0F0;}"
        "QComboBox::drop-down{subcontrol-origin:padding;subcontrol-position:top right;"
        "width:50px;height:36px;border:0px;}"
        "QComboBox::down-arrow{image:url(:/resource/image/arrow_down.svg);"
        "padding-left:10px;padding-right:10px;}"
        "QComboBox QAbstractItemView{background:white;}"
        "QComboBox QAbstractItemView::item{height:30px;background:white;}"));
    m_serverList->setStyleSheet(
        QStringLiteral("QListWidget::item:hover{background-color:#007BC5;}"));

    const QString edit = QStringLiteral(
        "QLineEdit{padding-left:%1px;border:1px solid rgba(221, 221, 221, 1);"
        "border-radius:4px;font-size:12px;}").arg(kEditPadding);
    m_address->setStyleSheet(edit);
    m_alias->setStyleSheet(edit);

    m_default->setStyleSheet(QStringLiteral(
        "QCheckBox{spacing:8px;color:rgba(51, 51, 51, 1);font-size:12px;margin-left:2px;}"));
    m_continue->setStyleSheet(QStringLiteral(
        "QPushButton{border-radius:4px;background-color:rgba(0, 123, 197, 1);color:white;"
        "font-size:16px;text-align:center;}"
        // While a login loads the button shows that it is off.
        "QPushButton:disabled{background-color:rgba(0, 123, 197, 0.45);}"));
    const QString link = QStringLiteral(
        "QPushButton{color:rgba(0, 123, 197, 1);border:0px;text-align:right;}"
        "QPushButton:disabled{color:rgba(0, 123, 197, 0.45);}");
    m_newServer->setStyleSheet(link);
    m_selectServer->setStyleSheet(link);
    m_bottomLogo->setAlignment(Qt::AlignCenter);
    m_bottomLogo->setPixmap(QIcon(QString::fromLatin1(kSmallLogo)).pixmap(200, 40));
    m_browserText->setStyleSheet(QStringLiteral("font-size:16px;border:0px;"));
    m_browserLink->setStyleSheet(QStringLiteral(
        "QPushButton{color:rgba(0, 123, 197, 1);font-size:16px;text-decoration:underline;"
        "border:0px;}"));

    for (QPushButton* b : {m_newServer, m_selectServer, m_continue, m_browserLink})
        b->setCursor(Qt::PointingHandCursor);
}

// The chooser has no connection here: each row connects its own click to slot_comboBoxNameChanged
// when handle_addServer creates it.
void CLoginUI::connectWidgets()
{
    connect(m_continue, SIGNAL(clicked(bool)), this, SLOT(slot_buttonContinue()));
    // clicked, not toggled: slot_comboBoxNameChanged sets the box from code when a server is
    // chosen, and that must not change the default marks or write the server list.
    connect(m_default, SIGNAL(clicked(bool)), this, SLOT(slot_checkbox_auto_connect(bool)));
    connect(m_browserLink, SIGNAL(clicked(bool)), this, SLOT(slot_exitBrowserModel()));
    connect(m_newServer, SIGNAL(clicked(bool)), this, SLOT(slot_switch_new_server()));
    connect(m_selectServer, SIGNAL(clicked(bool)), this, SLOT(slot_switch_select_server()));
}

namespace {

// Width of a text in the widget's own font, its style sheet applied.
int TextWidth(QWidget* w, const QString& text)
{
    // The style sheet's font counts only once the widget is polished; before that a hidden widget
    // would be measured in its default font.
    w->ensurePolished();
    return w->fontMetrics().horizontalAdvance(text);
}

} // namespace

// Fills in the texts again from the main window's current set and places what depends on their
// width, so it can be repeated after a language change. Without a main window or texts it leaves
// everything as it was.
void CLoginUI::handle_translator()
{
    if (!g_mw || !g_mw->texts())
        return;
    const CText& t = *g_mw->texts();

    // isHidden tells the mode even before the window is shown, when isVisible would be false for
    // every child.
    m_heading->setText(m_chooser->isHidden() ? t.ConnectNewServer : t.SelectServer);
    m_addressCaption->setText(t.ServerAddress);
    m_aliasCaption->setText(t.ServerAlias);
    m_default->setText(t.SetDefaultServer);
    m_continue->setText(t.Continue);

    // Both links end at the chooser's right edge (x 399).
    const QString newServer = t.ConnectNewServer + QStringLiteral(" >>");
    const int newWidth = TextWidth(m_newServer, newServer) + 12;
    m_newServer->setText(newServer);
    // A text 128 px wide gives a width of 140 and a left edge of 260, so a longer translation
    // grows to the left.
    m_newServer->setGeometry(400 - newWidth, 419, newWidth, 26);
    const QString selectServer = t.SelectServer + QStringLiteral(" >>");
    const int selectWidth = TextWidth(m_selectServer, selectServer) + 12;
    m_selectServer->setText(selectServer);
    m_selectServer->setGeometry(400 - selectWidth, 491, selectWidth, 26);

    m_browserText->setText(t.BrowserModel);
    m_browserText->setWordWrap(true);
    m_browserText->setGeometry(20, 155, width() - 40, 64);
    m_browserLink->setText(t.ExitBrowserModel);
    m_browserLink->setGeometry(298, 181, TextWidth(m_browserLink, t.ExitBrowserModel), 32);

    // A text already on the line is replaced by ConnectFailed, whatever it said; an empty line
    // stays empty.
    if (!m_state->text().isEmpty())
        m_state->setText(t.ConnectFailed);

    m_newServer->setFocusPolicy(Qt::NoFocus);
    m_selectServer->setFocusPolicy(Qt::NoFocus);
    m_logo->setStyleSheet(QStringLiteral("border-image:url(%1);").arg(QLatin1String(kLogo)));
    m_bottomLogo->setPixmap(QIcon(QString::fromLatin1(kSmallLogo)).pixmap(200, 40));
}

// Switches between choosing a saved server and entering a new one. The mode is kept in no field:
// Continue, the default box and handle_translator read it from whether the chooser is hidden.
void CLoginUI::handle_switch_login(bool newServer)
{
    m_chooser->setVisible(!newServer);
    m_newServer->setVisible(!newServer);
    m_selectServer->setVisible(newServer);
    m_address->setVisible(newServer);
    m_alias->setVisible(newServer);
    m_aliasCaption->setVisible(newServer);
    if (newServer) {
        // The alias caption and edit take up the space in between, so both widgets sit 72 px lower
        // than in the other mode: 328 becomes 400 and 364 becomes 436.
        m_default->setGeometry(100, 400, 300, 36);
        m_continue->setGeometry(100, 436, 300, 36);
    } else {
        m_default->setGeometry(100, 328, 300, 36);
        m_continue->setGeometry(100, 364, 300, 36);
    }
    if (g_mw && g_mw->texts())
        m_heading->setText(newServer ? g_mw->texts()->ConnectNewServer : g_mw->texts()->SelectServer);
}

void CLoginUI::slot_switch_new_server()
{
    handle_switch_login(true);
    if (m_alias->text().isEmpty())
        m_alias->setPlaceholderText(QString::fromLatin1(kAliasPlaceholder));
}

void CLoginUI::slot_switch_select_server()
{
    handle_switch_login(false);
}

// Keeps the global flag and the window's own in step and swaps the login widgets for the browser
// text and link. The bottom logo is not in the list and stays in both modes.
void CLoginUI::handle_switch_brower_model(bool browserMode)
{
    g_isBrowseStartup = browserMode;
    m_browserMode = browserMode;
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_state, m_logo, m_heading, m_addressCaption, m_aliasCaption, m_address, m_chooser,
             m_alias, m_default, m_continue, m_newServer, m_selectServer})
        w->setVisible(!browserMode);
    m_browserText->setVisible(browserMode);
    m_browserLink->setVisible(browserMode);
    // Must follow the loop, which has just shown the widgets of both login modes, one on top of
    // the other. With no saved server, or no main window, the new-server mode is chosen.
    if (!browserMode)
        handle_switch_login(!g_mw || g_mw->servers().isEmpty());
}

// The default box is left out and stays usable during a load; handle_deal_account reads it only
// when it stores the server. The prefix was disabled on its own and stays so when the address edit
// is enabled again.
void CLoginUI::handle_setControlState(bool enabled)
{
    for (QWidget* w : std::initializer_list<QWidget*>{m_newServer, m_selectServer, m_continue,
                                                      m_chooser, m_address, m_alias})
        w->setEnabled(enabled);
}

void CLoginUI::handle_set_login_state(QString state)
{
    // Shows the line even where browser mode has hidden it.
    m_state->setVisible(true);
    m_state->setText(state);
}

void CLoginUI::handle_Init()
{
    // Clears the text only and leaves the visibility alone; an empty line is also what keeps
    // handle_translator from writing ConnectFailed.
    m_state->setText(QString());
}

void CLoginUI::showEvent(QShowEvent* event)
{
    m_announcePaint = true;
    QMainWindow::showEvent(event);
}

void CLoginUI::paintEvent(QPaintEvent*)
{
    // Through the style, so the white palette and style sheets paint the
    // background.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    // One message for each show: the flag is dropped at the first paint, so later repaints stay
    // silent.
    if (m_announcePaint) {
        m_announcePaint = false;
        qDebug() << "CLoginUI shown";
    }
}

void CLoginUI::closeEvent(QCloseEvent*)
{
    // The close goes ahead: the window hides, the program keeps running.
}
