// The floor for start-up: a Qt Widgets program that shows one empty window the size of Quessa's
// start window, measured the way Quessa is (QUESSA_REPORT_FIRST_PAINT). With --text the window
// shows one line of text: the floor for a window with any text, which has the font configuration
// read and a font opened before its first paint (an empty window does that only at exit).
#include "app/FirstPaint.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char **argv)
{
    const qint64 mainNs = app::monotonicNs();
    QApplication a(argc, argv);
    QWidget w;
    w.setWindowTitle(QStringLiteral("minimal"));
    w.resize(808, 487); // 12120 x 7305 twips at 96 dpi
    if (argc > 1 && !std::strcmp(argv[1], "--text"))
        (new QLabel(QStringLiteral("Network controller"), &w))->move(12, 12);
    w.show();
    if (app::firstPaintWanted()) new app::FirstPaintReport(&w, mainNs);
    return a.exec();
}
