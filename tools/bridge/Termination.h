// SIGTERM, SIGINT and SIGHUP as a Qt signal: the handler only writes a byte to a socket pair,
// the event loop does the rest.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace bridge
{

class Termination : public QObject
{
    Q_OBJECT

  public:
    // One per program: installs the handlers.
    explicit Termination(QObject *parent = nullptr);
    ~Termination() override;

  signals:
    void requested(int signalNumber);

  private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace bridge
