// What every fault drill needs: a probe that shows the window thread keeps running, the
// process's resident memory, random bytes, DeviceTable snapshots and the settings file a
// window writes when it closes.
#pragma once

#include "discovery/DeviceTable.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>

// Counts the ticks of a short timer on the window thread: a thread held up by a handler stops
// the count, so a count that keeps rising shows the window can still answer.
class LoopProbe : public QObject
{
  public:
    explicit LoopProbe(int intervalMs = 10)
    {
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            ++m_ticks;
            if (m_clock.isValid())
                m_longestGapMs = std::max(m_longestGapMs, m_clock.restart());
            else
                m_clock.start();
        });
        m_timer.start();
    }
    qint64 ticks() const { return m_ticks; }
    // For the drill's report only: the longest time between two ticks.
    qint64 longestGapMs() const { return m_longestGapMs; }

  private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_ticks = 0;
    qint64 m_longestGapMs = 0;
};

// VmRSS of this process in KiB, from /proc/self/status; -1 where there is none.
inline qint64 residentKib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The same bytes on every run, so a failure can be replayed.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QList<quint32> words((size + 3) / 4);
    gen.fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

inline bool sameRecord(const discovery::DeviceRecord &a, const discovery::DeviceRecord &b)
{
    return a.Ip == b.Ip && a.Name == b.Name && a.Version == b.Version && a.Port == b.Port &&
           a.RelayCount == b.RelayCount;
}

inline QList<discovery::DeviceRecord> tableSnapshot(const discovery::DeviceTableData &table)
{
    QList<discovery::DeviceRecord> all;
    for (int i = 0; i < table.size(); ++i)
        all.append(table.at(i));
    return all;
}

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
