// Quessa's entry: command-line options, then the start window.
#include "app/FirstPaint.h"
#include "app/Form2.h"
#include "app/Shutdown.h"
#include "platform/Services.h"
#include "platform/Version.h"
#include "wifi_io/Form1.h"

#include <QApplication>
#include <QScreen>
#include <cstdio>
#include <cstring>

namespace
{
const char *kUsage =
    "Usage: quessa [options]\n"
    "Desktop tool for relay controllers and Wi-Fi IO modules on a local network.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help and exit.\n"
    "  -v, --version  Show the version and exit.\n"
    "  --wifi-io      Open the Wi-Fi IO module window instead of the network-controller window.\n";
}

int main(int argc, char **argv)
{
    // Read before any other work, so the start time handed to FirstPaintReport also covers option
    // parsing and building the QApplication and the window.
    const qint64 mainNs = app::monotonicNs();
    bool wifiIo = false;
    // Options are taken in order and before the QApplication exists, so help and version print
    // without needing a display. Either one ends the program at once, even after --wifi-io. An
    // argument that matches none of them is passed over here without a message and still reaches
    // QApplication in argv.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--wifi-io")) {
            wifiIo = true;
            continue;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version") || !std::strcmp(argv[i], "-v")) {
            std::printf("quessa %s\n", qPrintable(platform::versionText()));
            return 0;
        }
    }

    QApplication a(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quessa"));
    QApplication::setApplicationVersion(platform::versionText());
    // Has to follow the QApplication, because the signal object is created as a child of qApp.
    app::closeWindowsOnTerminate();

    if (wifiIo) {
        // Centres itself; closing it ends the program.
        wifiio::Form1 w;
        w.show();
        if (app::firstPaintWanted()) new app::FirstPaintReport(&w, mainNs);
        return a.exec();
    }

    // Declared after the QApplication and so destroyed before it, as widgets must not outlive the
    // application object.
    app::Form2 w;
    // Shown in the centre of the screen.
    platform::centreOnScreen(&w);
    w.show();
    if (app::firstPaintWanted()) new app::FirstPaintReport(&w, mainNs);
    return a.exec();
}
