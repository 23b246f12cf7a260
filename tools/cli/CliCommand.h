// The command line of quessa-cli: which command, on which devices, with which options; and the
// help texts. Pure: nothing here touches a socket.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace cli
{

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // refused, no answer, not confirmed, interrupted
inline constexpr int kExitUsage = 2;  // the command line is wrong

inline constexpr int kDefaultTimeoutMs = 2000;
inline constexpr int kMaxTimeoutMs = 3600 * 1000;
inline constexpr int kMaxPulseMs = 24 * 3600 * 1000;
inline constexpr quint16 kDefaultBoardPort = 23;
inline constexpr quint16 kDefaultModulePort = 8899;

struct Endpoint {
    QString host; // dotted IPv4
    quint16 port = 0;
    QString text() const { return host + u':' + QString::number(port); }
};

enum class Command {
    None, // only --help or --version
    Search,
    Status,
    Relay,
    All,
    Bypass,
    Watch,
    IoSearch,
    IoStatus,
    IoOut,
    IoAll,
};

struct Invocation {
    Command command = Command::None;
    bool json = false;
    int timeoutMs = kDefaultTimeoutMs;
    bool help = false;
    bool version = false;
    QString helpText; // the help of the command given (or the general one)
    QList<Endpoint> endpoints;
    int number = 0;  // relay 1..12 or output 1..5
    QString action;  // on, off, toggle, pulse
    int pulseMs = 0; // relay ... pulse MS
    // Search endpoints: targets (empty: the command's default), search port, local port.
    QStringList targets;
    // --to: the addresses of a typed address or range, searched by unicast, paced; and the
    // range as typed, for messages.
    QStringList rangeHosts;
    QString rangeText;
    int searchPort = 0;
    int localPort = 0;
};

// Reads the arguments after the program name. On a wrong command line returns false with a
// one-line reason in *error.
bool parseCommandLine(const QStringList &arguments, Invocation *out, QString *error);

// "a.b.c.d[:port]" with a dotted IPv4 address; false when it is none.
bool parseEndpoint(const QString &text, quint16 defaultPort, Endpoint *out);

QString generalHelp();
QString versionText();

} // namespace cli
