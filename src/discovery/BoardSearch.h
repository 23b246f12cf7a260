// The relay-board search with no widgets: the request FF 01 01 02 to the broadcast address on
// port 1901, every board that answers reported once per search as its reply arrives, and the
// end when the time is up.
#pragma once

#include "SearchProtocol.h"
#include "platform/DeviceSearch.h"
#include "platform/SearchDatagrams.h"
#include "platform/SocketError.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform
{
class SocketControl;
} // namespace platform

namespace discovery
{

// How long the search waits for replies unless told otherwise.
inline constexpr int kBoardSearchTimeoutMs = 2000;

struct FoundBoard {
    QString address; // the sender's dotted IPv4 text
    QString name;
    std::optional<int> version; // as the device list shows it; absent when the reply lacks it
    QString mac;                // "02:00:00:0a:0b:0c", empty when the reply has none
    // The version as the device list's text: decimal, empty when absent.
    QString versionText() const { return version ? QString::number(*version) : QString(); }
    friend bool operator==(const FoundBoard &, const FoundBoard &) = default;
};

// The endpoints, time limit, pace and signals finished(), sendingFinished() and note() are
// DeviceSearch's; the local port fallback off, a taken port fails the search with 10048.
class BoardSearch : public platform::DeviceSearch
{
    Q_OBJECT
  public:
    // Works on `socket` when given (a window's own search socket), else on a socket of its own.
    explicit BoardSearch(platform::SocketControl *socket = nullptr, QObject *parent = nullptr);
    ~BoardSearch() override;

    // Endpoints; the defaults are the real network's (255.255.255.255:1901 from local port 1901),
    // and 2000 ms to wait. The limited broadcast goes out of each adapter; a paced run (address
    // ranges) sends one datagram per kSearchPaceMs.
    void setTargets(const QStringList &hosts);
    QStringList targets() const;

    // Sends the request; returns no error or the one that kept it from going out. The list of
    // boards found starts empty again.
    platform::SocketError start();

    // Each board once, in the order of their first replies.
    const QList<FoundBoard> &found() const { return m_found; }

  signals:
    // Every accepted reply, a second one from the same board too (the window lists each).
    void replyReceived(const discovery::FoundBoard &board);
    // A board heard for the first time in this search.
    void boardFound(const discovery::FoundBoard &board);

  private:
    void onDatagram(const QByteArray &data, const QString &sender);

    QList<FoundBoard> m_found;
    QSet<QString> m_seen;
};

} // namespace discovery
