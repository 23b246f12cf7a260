// A second floor for start-up: plain Qt Widgets (none of Quessa's code) building the controls that
// Quessa's start window shows, at the same places and in the same fonts: a menu bar, three group
// boxes, two buttons, a label, a list with its header row, a log with the three lines of help and
// an echo line; linked to Qt Network like Quessa. Measured the way Quessa is
// (QUESSA_REPORT_FIRST_PAINT). What Quessa costs beyond this is its own.
#include "app/FirstPaint.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUdpSocket>

int main(int argc, char **argv)
{
    const qint64 mainNs = app::monotonicNs();
    QApplication a(argc, argv);
    QMainWindow w;
    QFont windowFont(QStringLiteral("Arial"));
    windowFont.setPointSizeF(9);
    windowFont.setBold(true);
    w.setFont(windowFont);
    w.setWindowTitle(QStringLiteral("Quessa Network Relay Controller"));

    QMenuBar *bar = w.menuBar();
    bar->addAction(QStringLiteral("&File"));
    QMenu *search = bar->addMenu(QStringLiteral("&Search"));
    search->addAction(QStringLiteral("Search the &network"));
    search->addAction(QStringLiteral("Search &address…"));
    bar->addAction(QStringLiteral("中文(&L)"));
    bar->addAction(QStringLiteral("&About"));

    auto *surface = new QWidget(&w);
    w.setCentralWidget(surface);
    QFont text;
    text.setPointSizeF(9);

    auto *devices = new QGroupBox(surface);
    devices->setFont(text);
    devices->setGeometry(8, 0, 281, 337);
    (new QPushButton(QStringLiteral("Search"), devices))->setGeometry(48, 16, 65, 25);
    (new QPushButton(QStringLiteral("Open"), devices))->setGeometry(160, 16, 65, 25);
    (new QLabel(QStringLiteral("(?)"), devices))->setGeometry(16, 24, 17, 17);
    auto *list = new QListWidget(devices);
    list->addItem(QStringLiteral(" Device IP  :  Name  :  Version"));
    list->setGeometry(8, 56, 265, 268);

    auto *logBox = new QGroupBox(QStringLiteral("Log"), surface);
    logBox->setFont(text);
    logBox->setGeometry(8, 344, 281, 137);
    auto *log = new QPlainTextEdit(logBox);
    log->setReadOnly(true);
    log->setFrameShape(QFrame::NoFrame);
    log->setPlainText(
        QStringLiteral("How to use:\n1. Click Search to find the devices on the network\n"
                       "2. Click a device in the list to load its panel\n"
                       "3. Click the buttons on the panel to switch the relays"));
    log->setGeometry(8, 16, 265, 88);
    auto *echo = new QLineEdit(logBox);
    echo->setReadOnly(true);
    echo->setFrame(false);
    echo->setGeometry(8, 104, 265, 25);

    auto *panels = new QGroupBox(surface);
    panels->setFont(text);
    panels->setGeometry(296, 0, 505, 481);

    QUdpSocket socket; // the network library loaded, as in Quessa
    w.resize(808, 487);
    w.show();
    if (app::firstPaintWanted()) new app::FirstPaintReport(&w, mainNs);
    return a.exec();
}
