// The floor for start-up: a Qt Widgets program that shows one empty window the size of Quessa's
// start window, measured the way Quessa is (QUESSA_REPORT_FIRST_PAINT).
#include "app/FirstPaint.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    const qint64 mainNs = app::monotonicNs();
    QApplication a(argc, argv);
    QWidget w;
    w.setWindowTitle(QStringLiteral("minimal"));
    w.resize(808, 487); // 12120 x 7305 twips at 96 dpi
    w.show();
    if (app::firstPaintWanted()) new app::FirstPaintReport(&w, mainNs);
    return a.exec();
}
