// Signal-to-event bridge: the handler only writes a byte; the window thread does the closing.
#include "Shutdown.h"

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace app
{
namespace
{
int g_fds[2] = {-1, -1};
volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int sig)
{
    // A second signal while the first one's shutdown still runs (or hangs) ends the program.
    if (g_signalled) ::_exit(128 + sig);
    g_signalled = 1;
    const int saved = errno; // the code the signal interrupted may be about to read errno
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(g_fds[0], &b, 1);
    errno = saved;
}
} // namespace

void closeWindowsOnTerminate()
{
    // Close-on-exec: neither end is inherited by programs started from here (the browser).
    // Non-blocking: the handler never waits on a full socket.
    if (g_fds[0] >= 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        notifier->setEnabled(false);
        char b;
        [[maybe_unused]] const auto n = ::read(g_fds[1], &b, 1);
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace app
