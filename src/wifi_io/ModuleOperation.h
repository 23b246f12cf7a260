// The confirmed exchanges with a Wi-Fi IO module that the command-line tool and the bridge
// share: read the outputs and inputs ("GPIO READ"), set one output, set all five. An output
// counts as set only when the module's acknowledgement for its pin ends in "OK" with the value
// sent; every operation ends with a fresh report, so the state it leaves is the module's own.
#pragma once

#include "ModuleSession.h"
#include "platform/Outcome.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace wifiio
{

enum class ModuleAction {
    Read,
    OutputOn,
    OutputOff,
    AllOn, // pins 3, 5, 6, 8, 9 in the order of the window's run
    AllOff,
};

struct ModuleRequest {
    ModuleAction action = ModuleAction::Read;
    int output = 0; // 1..5, for the output actions
};

using platform::OperationError;
using platform::OperationResult;

class ModuleOperation : public QObject
{
    Q_OBJECT
  public:
    // Every wait for the module (the link, each reply) lasts at most exchangeTimeoutMs, and the
    // whole operation ends by `deadline`.
    ModuleOperation(ModuleSession *session, ModuleRequest request, int exchangeTimeoutMs,
                    QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever),
                    QObject *parent = nullptr);
    ~ModuleOperation() override;

    // Opens the link if needed and runs the exchange; finished() follows, never from inside.
    void start();
    void cancel();

    bool isFinished() const { return m_finished; }
    const OperationResult &result() const { return m_result; }
    const ModuleRequest &request() const { return m_request; }

  signals:
    void finished(const platform::OperationResult &result);

  private:
    enum class Step { Idle, Connecting, Set, Read, Done };

    void run();
    void onLink(bool up);
    void next();
    void sendSet(const QString &pin);
    void onAck(const Acknowledgement &ack);
    void onTimeout();
    void finish(OperationError error, const QString &message, int socketError = 0);
    int waitMs() const;

    QPointer<ModuleSession> m_session;
    ModuleRequest m_request;
    int m_exchangeMs;
    QDeadlineTimer m_deadline;
    Step m_step = Step::Idle;
    QTimer m_timer;
    QStringList m_pins; // still to set, in order
    QString m_pin;      // being set
    bool m_wanted = false;
    bool m_finished = false;
    OperationResult m_result;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace wifiio
