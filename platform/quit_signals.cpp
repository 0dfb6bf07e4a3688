/*
 * Carries a signal from the handler to the event loop as one byte, the signal number, through a
 * process-wide pipe. The constructor makes the pipe, installs the handlers and starts the
 * notifier; onReadable empties the pipe, and the destructor undoes the setup.
 */
#include "platform/quit_signals.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

const int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};

extern "C" void OnQuitSignal(int number)
{
    // write may change errno, which the interrupted code could be about to test.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a request; losing this byte loses nothing.
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject* target, QObject* parent) : QObject(parent), m_target(target)
{
    // An open read end belongs to another instance, so this one stays inactive. Non-blocking ends
    // keep the handler from stalling and let the read loop stop on an empty pipe.
    if (g_pipe[0] >= 0 || pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &action, &m_old[i]);
    m_installed = true;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onReadable);
}

QuitSignals::~QuitSignals()
{
    if (!m_installed)
        return;
    // The old handlers return before the pipe closes, so later signals don't write to a closed
    // descriptor.
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &m_old[i], nullptr);
    delete m_notifier;
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::onReadable()
{
    unsigned char byte = 0;
    while (read(g_pipe[0], &byte, 1) == 1) {
        QCloseEvent event;
        QCoreApplication::sendEvent(m_target, &event);
        emit quitRequested(byte);
    }
}
