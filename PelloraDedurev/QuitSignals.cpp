/*
 * Turns SIGTERM and SIGINT into an ordinary QCoreApplication::quit on the main thread through a
 * self-pipe. The handler only writes a byte to the pipe. A socket notifier on the read end,
 * parented to the application, drains the pipe and ends the event loop.
 */
#include "QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Read end [0], write end [1]. Both stay -1 until pipe2 succeeds, and a valid read end makes a
// later install return early.
int quitPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one write to the pipe.
void onSignal(int)
{
    // The handler may interrupt code that is about to read errno, and write can change it, so
    // errno is put back afterwards.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(quitPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void QuitSignals::install()
{
    // O_NONBLOCK keeps the handler from blocking on a full pipe and lets the drain loop stop when
    // the pipe is empty.
    if (quitPipe[0] >= 0 || ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        // Reads until nothing is left, so several signals in a row give one quit.
        while (::read(quitPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal restart instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
