// The confirmed exchanges with a Wi-Fi IO module that the command-line tool and the bridge
// share: read the outputs and inputs ("GPIO READ"), set one output, set all five. An output
// counts as set only when the module's acknowledgement for its pin ends in "OK" with the value
// sent; every operation ends with a fresh report, so the state it leaves is the module's own.
#pragma once

#include "ModuleSession.h"
#include "platform/Operation.h"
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

class ModuleOperation : public platform::Operation
{
    Q_OBJECT
  public:
    // Every wait for the module (the link, each reply) lasts at most exchangeTimeoutMs, and the
    // whole operation ends by `deadline`. start() opens the link if needed and runs the exchange.
    ModuleOperation(ModuleSession *session, ModuleRequest request, int exchangeTimeoutMs,
                    QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever),
                    QObject *parent = nullptr);
    ~ModuleOperation() override;

    const ModuleRequest &request() const { return m_request; }

  protected:
    void run() override;
    void onTimeout() override;

  private:
    enum class Step { Idle, Connecting, Set, Read };

    void onLink(bool up);
    void next();
    void sendSet(const QString &pin);
    void onAck(const Acknowledgement &ack);

    QPointer<ModuleSession> m_session;
    ModuleRequest m_request;
    Step m_step = Step::Idle;
    QStringList m_pins; // still to set, in order
    QString m_pin;      // being set
    bool m_wanted = false;
};

} // namespace wifiio
