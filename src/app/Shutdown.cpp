// Ending the program by a signal: the window thread closes the windows, then the event loop.
#include "Shutdown.h"

#include "platform/SignalEvents.h"

#include <QApplication>
#include <csignal>

namespace app
{

void closeWindowsOnTerminate()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    // A second signal while the first one's shutdown still runs (or hangs) ends the program.
    auto *events = new platform::SignalEvents({SIGTERM, SIGINT, SIGHUP}, true, qApp);
    QObject::connect(events, &platform::SignalEvents::received, qApp, [events] {
        events->blockSignals(true);
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
}

} // namespace app
