// Start-up measurement: with QUESSA_REPORT_FIRST_PAINT set, the program prints when its window was
// first painted, and its resident memory then, and quits. The start-up benchmark reads the line.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace app
{

// CLOCK_MONOTONIC in nanoseconds: the same clock in the program and in the benchmark that
// started it.
inline qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline bool firstPaintWanted()
{
    return qEnvironmentVariableIsSet("QUESSA_REPORT_FIRST_PAINT");
}

// Prints "first-paint main=<ns> paint=<ns> painted=<ns> rss-kib=<n>" once `window` (or a control
// in it) was painted for the first time, then quits the event loop. paint is when the first paint
// began, painted when the event loop was free again after it.
class FirstPaintReport : public QObject
{
  public:
    FirstPaintReport(QWidget *window, qint64 mainNs)
        : QObject(window), m_window(window), m_mainNs(mainNs)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (m_paintNs == 0 && e->type() == QEvent::Paint && o->isWidgetType() &&
            static_cast<QWidget *>(o)->window() == m_window) {
            m_paintNs = monotonicNs();
            QTimer::singleShot(0, this, [this] { report(); });
        }
        return false;
    }

  private:
    void report()
    {
        const qint64 painted = monotonicNs();
        qint64 rss = -1;
        QFile f(QStringLiteral("/proc/self/status"));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : f.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    rss = line.mid(6).trimmed().split(' ')[0].toLongLong();
        }
        std::printf("first-paint main=%lld paint=%lld painted=%lld rss-kib=%lld\n", m_mainNs,
                    m_paintNs, painted, rss);
        std::fflush(stdout);
        QCoreApplication::exit(0); // not quit(): that would close the window and save settings
    }

    QWidget *m_window;
    qint64 m_mainNs;
    qint64 m_paintNs = 0;
};

} // namespace app
