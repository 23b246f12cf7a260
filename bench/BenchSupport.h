// What the window benchmarks share: the program's files in a folder of their own, waiting in the
// event loop, and a window whose search goes nowhere but loopback.
#pragma once

#include "../tests/link/AppFolder.h"
#include "app/Form2.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace benchsupport
{

// True when the folder holds lang.txt and the pictures; else says so on standard error.
inline bool programFilesReady(const AppFolder &folder)
{
    if (folder.isValid()) return true;
    std::fprintf(stderr, "lang.txt and the pictures must lie beside this program\n");
    return false;
}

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
