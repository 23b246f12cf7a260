// The confirmed exchanges with a relay board that the command-line tool and the bridge share.
// The board's only relay command toggles (03 NN), so nothing here guesses: a relay is read first
// (0A), switched only when it differs, and counts as switched only when the board's 83 reply
// shows the wanted state; a second toggle is never sent. Bypass (7C, also a toggle) may be sent
// once more when the first FB/FC shows the other state. All on and all off are 05 and 04,
// confirmed by 85 01 and 84 00.
#pragma once

#include "BoardSession.h"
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
using platform::socketErrorText;

class BoardOperation : public QObject
{
    Q_OBJECT
  public:
    // Every wait for the board (the link, each reply) lasts at most exchangeTimeoutMs, and the
    // whole operation ends by `deadline` (forever: no limit beyond the exchanges').
    BoardOperation(BoardSession *session, BoardRequest request, int exchangeTimeoutMs,
                   QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever),
                   QObject *parent = nullptr);
    ~BoardOperation() override;

    // Opens the link if needed and runs the exchange; finished() follows, never from inside.
    void start();
    // Ends the operation now as Interrupted, unless it has finished. A frame already sent stays
    // sent; what the board answers still reaches the session's state.
    void cancel();

    bool isFinished() const { return m_finished; }
    const OperationResult &result() const { return m_result; }
    const BoardRequest &request() const { return m_request; }
    // Whether a switching frame (03, 04, 05, 7C) went out.
    bool switched() const { return m_switchFrames > 0; }
    int switchFrames() const { return m_switchFrames; }

  signals:
    void finished(const boardlink::OperationResult &result);

  private:
    enum class Step { Idle, Connecting, Count, Status, Switch, All, Bypass, Done };

    void run();
    void expect(Step step, const QByteArray &frame);
    void onReply(const Reply &reply);
    void onLink(bool up);
    void onError(int number);
    void onTimeout();
    void afterStatus();
    void finish(OperationError error, const QString &message, int socketError = 0);
    int waitMs() const;

    QPointer<BoardSession> m_session;
    BoardRequest m_request;
    int m_exchangeMs;
    QDeadlineTimer m_deadline;
    Step m_step = Step::Idle;
    QTimer m_timer;
    bool m_wanted = false;
    int m_bypassSends = 0;
    int m_switchFrames = 0;
    bool m_finished = false;
    OperationResult m_result;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace boardlink
