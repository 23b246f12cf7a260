// The confirmed exchanges with a relay board that the command-line tool and the bridge share.
// The board's only relay command toggles (03 NN), so nothing here guesses: a relay is read first
// (0A), switched only when it differs, and counts as switched only when the board's 83 reply
// shows the wanted state; a second toggle is never sent. Bypass (7C, also a toggle) may be sent
// once more when the first FB/FC shows the other state. All on and all off are 05 and 04,
// confirmed by 85 01 and 84 00.
#pragma once

#include "BoardSession.h"
#include "platform/Operation.h"
#include "platform/Outcome.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace boardlink
{

enum class BoardAction {
    Read, // relay count (7E, unless the session knows it) and relays (0A)
    RelayOn,
    RelayOff,
    RelayToggle,
    AllOn,  // 05: all relays and Normal on
    AllOff, // 04: all relays and Normal off
    BypassOn,
    BypassOff,
    BypassToggle,
};

struct BoardRequest {
    BoardAction action = BoardAction::Read;
    int relay = 0; // 1..12, for the relay actions
};

// How an operation ended (shared with the module operations).
using platform::OperationError;
using platform::OperationResult;
using platform::SocketError;

class BoardOperation : public platform::Operation
{
    Q_OBJECT
  public:
    // Every wait for the board (the link, each reply) lasts at most exchangeTimeoutMs, and the
    // whole operation ends by `deadline` (forever: no limit beyond the exchanges').
    // start() opens the link if needed and runs the exchange; cancel() ends it as Interrupted:
    // a frame already sent stays sent, and what the board answers still reaches the session.
    BoardOperation(BoardSession *session, BoardRequest request, int exchangeTimeoutMs,
                   QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever),
                   QObject *parent = nullptr);
    ~BoardOperation() override;

    const BoardRequest &request() const { return m_request; }
    // Whether a switching frame (03, 04, 05, 7C) went out.
    bool switched() const { return m_switchFrames > 0; }
    int switchFrames() const { return m_switchFrames; }

  protected:
    void run() override;
    void onTimeout() override;

  private:
    enum class Step { Idle, Connecting, Count, Status, Switch, All, Bypass };

    void expect(Step step, const QByteArray &frame);
    void onReply(const Reply &reply);
    void onLink(bool up);
    void onError(const platform::SocketError &error);
    void afterStatus();

    QPointer<BoardSession> m_session;
    BoardRequest m_request;
    Step m_step = Step::Idle;
    bool m_wanted = false;
    int m_bypassSends = 0;
    int m_switchFrames = 0;
};

} // namespace boardlink
