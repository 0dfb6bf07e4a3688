#include "shell/CCheckUpdateUI.h"

#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/DialogSeams.h"
#include "shell/ReleaseManifest.h"

#include <QDebug>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QThread>
#include <QUrl>

CCheckUpdateUI::CCheckUpdateUI(bool quiet, QWidget* parent)
    : CTipUI(parent), m_manager(new QNetworkAccessManager), m_quiet(quiet)
{
    SetDialogFrame(this, QStringLiteral("checkupdate"));

    m_message = MakeTextLabel(this, ShellText(&CText::UseNewestVersion), 14, QRect(26, 56, 250, 23));
    m_message->setObjectName(QStringLiteral("message"));
    m_version = MakeTextLabel(this, CMainWindow::handle_getVersion(), 14, QRect(26, 79, 250, 23));
    m_version->setObjectName(QStringLiteral("version"));

    m_ok = MakeFilledButton(this, ShellText(&CText::OK), QStringLiteral("rgba(33, 150, 243, 1)"),
                            QRect(width() - 98, 125, 68, 30));
    connect(m_ok, SIGNAL(clicked(bool)), this, SLOT(Slot_ButtonOK()));
}

CCheckUpdateUI::~CCheckUpdateUI()
{
    // The manager and its reply are the worker thread's: they are dropped
    // there, so no answer can reach this dialog once it is gone.
    QThread* owner = m_manager->thread();
    if (owner != QThread::currentThread() && owner->isRunning()) {
        QNetworkAccessManager* manager = m_manager;
        QMetaObject::invokeMethod(
            manager,
            [this, manager] {
                handle_dropReply();
                manager->deleteLater();
            },
            Qt::BlockingQueuedConnection);
    } else {
        handle_dropReply();
        delete m_manager;
    }
}

void CCheckUpdateUI::handle_useThread(QThread* worker)
{
    if (m_manager->thread() == QThread::currentThread() && worker != QThread::currentThread())
        m_manager->moveToThread(worker);
}

void CCheckUpdateUI::handle_dropReply()
{
    if (!m_reply)
        return;
    // Disconnected first: an abort emits finished at once, and that answer
    // must not be taken for the one of the new request.
    disconnect(m_replyDone);
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
}

void CCheckUpdateUI::handle_checkupdate()
{
    handle_dropReply();

    QNetworkRequest request(ReleaseManifestUrl());
    request.setTransferTimeout(m_timeoutMs);
    m_reply = m_manager->get(request);
    QNetworkReply* reply = m_reply;
    // The manager is the context, so the answer is read on its thread.
    m_replyDone = connect(reply, &QNetworkReply::finished, m_manager,
                          [this, reply] { handle_replyDone(reply); });
}

void CCheckUpdateUI::handle_replyDone(QNetworkReply* reply)
{
    if (reply != m_reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->isReadable() ? reply->readAll() : QByteArray();
    if (reply->error() != QNetworkReply::NoError)
        qDebug() << "check update:" << reply->errorString();
    disconnect(m_replyDone);
    reply->deleteLater();
    m_reply = nullptr;
    QMetaObject::invokeMethod(this, "replyFinished", Qt::QueuedConnection, Q_ARG(int, status),
                              Q_ARG(QByteArray, body));
}

void CCheckUpdateUI::replyFinished(int status, QByteArray body)
{
    m_newVersion = false;
    m_downloadUrl.clear();

    const UpdateAnswer answer = ReadUpdateAnswer(status, body, CMainWindow::handle_getVersion());
    bool show = !m_quiet;
    switch (answer.kind) {
    case UpdateAnswer::Failed:
        m_message->setText(ShellText(&CText::CheckUpdateFailed));
        m_version->clear();
        break;
    case UpdateAnswer::Unusable:
        emit sig_answered();
        return;
    case UpdateAnswer::Newer:
        m_newVersion = true;
        m_downloadUrl = answer.downloadUrl;
        m_message->setText(ShellText(&CText::FindNewVerIsDown));
        m_version->setText(answer.serverVersion);
        show = true;
        break;
    case UpdateAnswer::Latest:
        m_message->setText(ShellText(&CText::UseNewestVersion));
        m_version->setText(answer.clientVersion);
        break;
    }
    // An answer arriving while the dialog is up only renews its texts.
    if (show && !isVisible())
        RunDialog(this);
    emit sig_answered();
}

void CCheckUpdateUI::Slot_ButtonOK()
{
    if (!m_newVersion) {
        close();
        return;
    }
    if (m_downloadUrl.isEmpty())
        return;
    // Only a secure download page is handed to the browser; anything else
    // keeps the dialog open, as a missing URL does.
    if (!IsOpenableDownloadUrl(m_downloadUrl)) {
        qDebug() << "check update: download URL refused" << m_downloadUrl;
        return;
    }
    OpenExternalUrl(QUrl(m_downloadUrl));
    close();
}
