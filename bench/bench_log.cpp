// Benchmark: the cost of one operation-log line in each window as its log grows to 10,000 lines
// (a refusing device adds one every few seconds, all day). Prints the milliseconds a line takes
// at each thousand lines, the mean of 100 lines there.
#include "BenchSupport.h"
#include "app/Form2.h"
#include "wifi_io/Form1.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

namespace
{
void measure(const char *name, loc::WindowShell &window, int lines)
{
    std::printf("%-28s", name);
    QElapsedTimer clock;
    for (int n = 1; n <= lines; ++n) {
        if (n % 1000 == 901) clock.start();
        window.AppendLog(QStringLiteral("10061"), 1);
        if (n % 1000 == 0) {
            std::printf(" %7.3f", double(clock.nsecsElapsed()) / 1e6 / 100);
            std::fflush(stdout);
        }
    }
    std::printf("\n");
}
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Milliseconds per log line as the log grows."));
    p.addHelpOption();
    const QCommandLineOption linesOpt(QStringLiteral("lines"), QStringLiteral("Lines."),
                                      QStringLiteral("n"), QStringLiteral("10000"));
    p.addOption(linesOpt);
    p.process(app);
    const int lines = std::max(1000, p.value(linesOpt).toInt() / 1000 * 1000);

    AppFolder folder;
    if (!benchsupport::programFilesReady(folder)) return 1;
    std::printf("ms per line at lines       ");
    for (int n = 1000; n <= lines; n += 1000)
        std::printf(" %7d", n);
    std::printf("\n");
    {
        app::Form2 form(benchsupport::loopbackWindowOptions());
        form.show();
        measure("network window", form, lines);
    }
    {
        wifiio::Form1Options o;
        o.endProgram = [] {};
        wifiio::Form1 form(o);
        form.show();
        measure("Wi-Fi IO window", form, lines);
    }
    return 0;
}
