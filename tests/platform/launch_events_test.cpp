/*
 * Events are made or posted by the launch helpers and checked by what a receiver sees: the
 * document argument picked, the file and URL an event carries, and the order of arrival. The log
 * object turns each event into a line of text, so one list comparison covers both content and
 * order.
 */
#include "platform/launch_events.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileOpenEvent>
#include <QTimer>

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Records the launch events that reach the object, in order.
class EventLog : public QObject {
public:
    QStringList seen;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::FileOpen) {
            auto* open = static_cast<QFileOpenEvent*>(e);
            seen << QStringLiteral("open ") + open->file() + QLatin1Char('|') + open->url().toString();
            return true;
        }
        if (e->type() == QEvent::ApplicationActivate) {
            seen << QStringLiteral("activate");
            return true;
        }
        return QObject::event(e);
    }
};

} // namespace

// The program name in front is never the document, options are passed over, and an empty list is
// allowed.
TEST(LaunchEvents, LaunchDocumentIsTheFirstArgumentThatIsNoOption)
{
    const struct {
        QStringList args;
        QString document;
    } cases[] = {
        {{"velbrook-client"}, ""},
        {{"velbrook-client", "/home/u/a b.txt"}, "/home/u/a b.txt"},
        {{"velbrook-client", "--reverse", "https://example.test/p?q=1"}, "https://example.test/p?q=1"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LaunchDocument(c.args), c.document) << c.args.join(' ').toStdString();
}

// A plain path gains a file URL, a file URL gains a decoded path, and a URL of another scheme
// leaves the file empty. The space in the second expected URL comes from toString(), which shows
// %20 decoded.
TEST(LaunchEvents, FileOpenEventFromPathOrUrl)
{
    const struct {
        QString given;
        QString file;
        QString url;
    } cases[] = {
        {"/tmp/a.txt", "/tmp/a.txt", "file:///tmp/a.txt"},
        {"file:///tmp/b%20c.txt", "/tmp/b c.txt", "file:///tmp/b c.txt"},
        {"velbrook://open?x=1", "", "velbrook://open?x=1"},
        {"relative/name", "relative/name", "file:relative/name"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QEvent> e(MakeFileOpenEvent(c.given));
        ASSERT_EQ(e->type(), QEvent::FileOpen);
        auto* open = static_cast<QFileOpenEvent*>(e.get());
        EXPECT_EQ(open->file(), c.file) << c.given.toStdString();
        EXPECT_EQ(open->url().toString(), c.url) << c.given.toStdString();
    }
}

// The document arrives after the receivers are connected and before a
// 100 ms timer started at the same moment; one activation follows.
TEST(LaunchEvents, DocumentAndActivationArriveBeforeTheLoginTimer)
{
    EventLog log;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        log.seen << QStringLiteral("timer");
        loop.quit();
    });
    // The timer starts before anything is posted, yet must be logged last: the posted events are
    // ready as soon as the loop runs, the timer only after 100 ms.
    timer.start(100);
    PostLaunchDocument(&log, {"velbrook-client", "/tmp/doc.pdf"});
    PostLaunchActivation(&log);
    loop.exec();

    EXPECT_EQ(log.seen, (QStringList{"open /tmp/doc.pdf|file:///tmp/doc.pdf", "activate", "timer"}));
}

TEST(LaunchEvents, NoDocumentPostsNothing)
{
    EventLog log;
    PostLaunchDocument(&log, {"velbrook-client", "--verbose"});
    // Delivers whatever is queued for the log without a loop, so an empty list means nothing was
    // posted, not that it is still waiting.
    QCoreApplication::sendPostedEvents(&log);
    EXPECT_TRUE(log.seen.isEmpty());
}
