// Shows the Wi-Fi IO window connected to a simulated module on loopback (outputs 1 and 3 on,
// input 2 on) and its search list, so that a person can look at it or take a screenshot.
// Usage: wifi_io_look [1|2]  (language: 1 Chinese, 2 English). Prints "ready" once the window
// shows the module's state; closing the window ends the program.
#include "WifiIoModule.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/Tag.h"
#include "wifi_io/Form1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int language = argc > 1 ? QByteArray(argv[1]).toInt() : 1;

    // A program folder of its own, so that closing writes no setting.ini beside the build.
    QTemporaryDir dir;
    const QDir bin(QCoreApplication::applicationDirPath());
    for (const char *name : {"lang.txt", "on.jpg", "off.jpg", "run.jpg", "stop.jpg", "logo.jpg"})
        QFile::copy(bin.filePath(QString::fromLatin1(name)),
                    dir.filePath(QString::fromLatin1(name)));
    platform::setAppDirOverride(dir.path());
    platform::setDefaultLocaleOverride(language == 2 ? platform::kLocaleEnglishUs
                                                     : platform::kLocaleChinesePrc);

    sim::WifiIoModule module;
    module.setName("SIM-IO");
    module.setOutput(1, true);
    module.setOutput(3, true);
    module.setInput(2, true);
    if (!module.start()) {
        std::fprintf(stderr, "module: %s\n", qPrintable(module.errorString()));
        return 1;
    }

    wifiio::Form1Options o;
    o.localIp = QStringLiteral("127.255.255.1"); // search on the loopback network only
    o.discoveryPort = module.discoveryPort();
    o.discoveryLocalPort = 0;
    o.moduleAddress = module.address().toString();
    o.modulePort = QString::number(module.tcpPort());
    wifiio::Form1 w(o);
    w.show();

    w.Command_search->click();
    QTimer::singleShot(300, &w, [&w] { emit w.ImageStatus[0]->Click(); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &w, [&] {
        // Outputs 1 and 3 and input 2 on (Tag "0" shows on), with the search row listed.
        const bool shown = platform::tag(w.outputImage(1)) == u"0" &&
                           platform::tag(w.outputImage(3)) == u"0" &&
                           platform::tag(w.inputImage(2)) == u"0" && w.List1->ListCount() > 1;
        if (shown) {
            w.List1->setCurrentRow(1);
            std::puts("ready");
            std::fflush(stdout);
            poll.stop();
        }
    });
    poll.start(100);
    return app.exec();
}
