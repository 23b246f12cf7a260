// One TCP link to one Wi-Fi IO module, with no widgets: connect and disconnect, commands that
// find the link down (the one pending command and its retry), the "GPIO READ" poll, the all-on
// and all-off runs, socket errors, and the outputs and inputs as the module reports them, with
// a signal for every change and one for every arrival. The Wi-Fi IO window and the
// command-line tool are views over it.
#pragma once

#include "WifiIoProtocol.h"
#include "platform/SocketControl.h"
#include "platform/SocketError.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <optional>

namespace wifiio
{

// The window's poll and retry intervals and the step of a run.
inline constexpr int kModulePollMs = 500;
inline constexpr int kModuleRetryMs = 500;
inline constexpr int kModuleRunStepMs = 2;
// How long a reply that is not yet whole waits for the rest of its text (stream framing).
inline constexpr int kModuleTailMs = 100;

struct ModuleState {
    std::array<std::optional<bool>, kOutputCount> outputs; // output n at n - 1
    std::array<std::optional<bool>, 2> inputs;             // input n at n - 1
};

enum class ModuleFraming {
    // Cut at each "GPIO " and after each 14-character report, so replies that arrive together
    // or in pieces are each read whole.
    Stream,
    // Every arrival is one reply, as the window reads it.
    PerArrival,
};

// Cuts a module's reply stream: acknowledgements begin with "GPIO ", a state report is 14
// characters without a blank.
class ModuleReplyStream
{
  public:
    QList<QByteArray> feed(const QByteArray &bytes);
    const QByteArray &pending() const { return m_buffer; }
    QByteArray flush();
    void clear() { m_buffer.clear(); }

  private:
    QByteArray m_buffer;
};

// Timers a window owns and shows (their state is part of what it shows); any left null, the
// session makes its own.
struct ModuleTimers {
    QTimer *poll = nullptr;  // "GPIO READ" while the link is open
    QTimer *retry = nullptr; // the one retry of the pending command
    QTimer *run = nullptr;   // one step of an all-on or all-off run
};

class ModuleSession : public QObject
{
    Q_OBJECT
  public:
    // Works on `socket` when given (the window's link socket), else on a socket of its own.
    explicit ModuleSession(platform::SocketControl *socket = nullptr, QObject *parent = nullptr);
    // The same on the window's own timers, with the intervals they have.
    ModuleSession(platform::SocketControl *socket, ModuleTimers timers, QObject *parent = nullptr);
    ~ModuleSession() override;

    // Where the module is; used by the next connection attempt. The defaults are the module's
    // own access point, 10.10.100.254:8899.
    void setEndpoint(const QString &host, quint16 port = kDefaultModulePort);
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    QString endpointText() const;

    void setFraming(ModuleFraming framing) { m_framing = framing; }
    ModuleFraming framing() const { return m_framing; }

    // The poll sends "GPIO READ" every interval while the link is open (500 ms); 0 stops it.
    void setPollInterval(int ms);
    int pollInterval() const { return m_pollMs; }
    void startPolling();
    void stopPolling();
    bool isPolling() const { return m_poll->isActive(); }
    void pollTick();

    void setRetryInterval(int ms) { m_retry->setInterval(ms); }
    int retryInterval() const { return m_retry->interval(); }
    void setRunStepInterval(int ms) { m_run->setInterval(ms); }
    int runStepInterval() const { return m_run->interval(); }

    // The link as the window's status image shows it: connected from the link's connect until
    // the user disconnects, also while a dropped link has not been noticed yet.
    bool isConnected() const { return m_connected; }
    // Whether the socket itself is connected.
    bool isLinkOpen() const;
    // The status image's click: disconnects when connected, else starts a connection attempt
    // unless the socket is already connected.
    void toggleLink();
    // Starts a connection attempt unless the socket is connected (aboutToConnect() comes first,
    // so a window can set the endpoint from its text boxes).
    void connectToModule();
    // Closes the link (the user's disconnect); no pending command is kept.
    void disconnectFromModule();

    // Sends a command text on an open link. On a link that is down it keeps the text as the one
    // pending command (replacing any other), starts the retry timer and runs the status click:
    // the retry sends it once more, then it is dropped.
    void sendCommand(const QByteArray &text);
    QByteArray pendingCommand() const { return m_pendingCommand; }
    // "GPIO <pin> OUT 1|0" for output 1..5.
    void setOutput(int output, bool on);

    // All on (true) or all off: five commands, one per step, to pins 3, 5, 6, 8, 9; the poll
    // stops meanwhile and starts again after the run. Ignored while a run lasts.
    void startRun(bool on);
    bool isRunning() const { return m_run->isActive(); }

    // Reads an arrival as the socket would deliver it.
    void handleArrival(const QByteArray &bytes);

    const ModuleState &state() const { return m_state; }
    void resetState();

    platform::SocketControl *socket() const { return m_socket; }

  signals:
    // The window's connected mark: true at the link's connect, false at the user's disconnect
    // and when a command finds a lost link.
    void linkChanged(bool connected);
    // The socket reported the peer gone (the window notices that only at the next command).
    void linkLost();
    // A socket error: refused, timed out, unreachable, ...
    void errorOccurred(const platform::SocketError &error);
    // A command met a link that is down: the window shows its reconnect message.
    void reconnecting();
    void rawArrival(const QByteArray &bytes);
    // Every reply as framed, the ones that match no form too (as text, one char per byte).
    void replyRead(const QString &text);
    void acknowledged(const wifiio::Acknowledgement &ack);
    void stateReported(const wifiio::StateReport &report);
    void outputChanged(int output, bool on);
    void inputChanged(int input, bool on);
    void commandSent(const QByteArray &text);
    // The connect action is about to read the endpoint.
    void aboutToConnect();
    // The pending command changed (empty: none).
    void pendingCommandChanged(const QByteArray &text);
    void runStarted(bool on);
    // A step of a run went out; nextIndex is the pin table index of the next one.
    void runStepped(bool on, int nextIndex);
    void runFinished(bool on);

  private:
    void onConnected();
    void onDataArrival();
    void readReply(const QByteArray &bytes);
    void retryTick();
    void runTick();
    void setOutputState(int output, bool on);
    void setInputState(int input, bool on);
    void setPending(const QByteArray &text);

    QPointer<platform::SocketControl> m_socket;
    QString m_host = QString::fromLatin1(kDefaultModuleAddress);
    quint16 m_port = kDefaultModulePort;
    ModuleFraming m_framing = ModuleFraming::Stream;
    ModuleReplyStream m_stream;
    QTimer m_tail;
    QTimer *m_poll;
    QTimer *m_retry;
    QTimer *m_run;
    int m_pollMs = kModulePollMs;
    QByteArray m_pendingCommand;
    bool m_connected = false;
    bool m_runOn = true;
    int m_runIndex = kSequenceFirstIndex;
    ModuleState m_state;
};

} // namespace wifiio
