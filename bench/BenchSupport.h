// What the window benchmarks share: waiting in the event loop, and a window whose search goes
// nowhere but loopback.
#pragma once

#include "app/Form2.h"

#include <QEventLoop>
#include <QTimer>

namespace benchsupport
{

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A network-controller window whose searches go to a loopback port nothing listens on.
inline app::Form2Options loopbackWindowOptions()
{
    app::Form2Options o;
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = 9;
    o.search.localPort = 0;
    return o;
}

} // namespace benchsupport
