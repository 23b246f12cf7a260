// Signal-to-event bridge: async-signal-safe handler, the rest on the event loop's thread.
#include "SignalEvents.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace platform
{
namespace
{
int g_fds[2] = {-1, -1};
volatile std::sig_atomic_t g_endOnRepeat = 0;
volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int number)
{
    if (g_endOnRepeat && g_signalled) ::_exit(128 + number);
    g_signalled = 1;
    const int saved = errno; // the code the signal interrupted may be about to read errno
    const char byte = char(number);
    [[maybe_unused]] const auto n = ::write(g_fds[0], &byte, 1);
    errno = saved;
}
} // namespace

SignalEvents::SignalEvents(const QList<int> &numbers, bool endOnRepeat, QObject *parent)
    : QObject(parent), m_numbers(numbers)
{
    // Close-on-exec: neither end is inherited by programs started from here (the browser).
    // Non-blocking: the handler never waits on a full socket.
    if (g_fds[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0) {
        m_numbers.clear();
        return;
    }
    g_endOnRepeat = endOnRepeat ? 1 : 0;
    m_notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t n;
        while ((n = ::read(g_fds[1], bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                emit received(int(bytes[i]));
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : m_numbers)
        ::sigaction(number, &action, nullptr);
}

SignalEvents::~SignalEvents()
{
    struct sigaction action = {};
    action.sa_handler = m_afterwards == Afterwards::Ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : m_numbers)
        ::sigaction(number, &action, nullptr);
}

} // namespace platform
