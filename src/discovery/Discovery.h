// The relay-controller search of the network-controller window: the search command, the reply
// handling that fills the device list, DeviceTable and SearchIpList, the time-out, and the
// device list's open-page and help commands.
#pragma once

#include "BoardSearch.h"
#include "SearchProtocol.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace platform
{
class ButtonControl;
class LabelControl;
class ListControl;
class SocketControl;
class TimerControl;
} // namespace platform

namespace discovery
{

class DeviceTableData;

// Where the search goes. The defaults are the real network's; tests point them at loopback.
struct SearchEndpoints {
    QString targetHost = QString::fromLatin1(kSearchBroadcastHost);
    int targetPort = kSearchPort;
    int localPort = kSearchPort;
};

// The controls of the device list area, owned by the window.
struct DeviceListControls {
    QWidget *window = nullptr; // owner of message boxes
    platform::ButtonControl *Command_search = nullptr;
    platform::ButtonControl *Command_openweb = nullptr;
    platform::LabelControl *Label2 = nullptr; // member 0, the help mark
    platform::ListControl *List1 = nullptr;
    platform::TimerControl *Timer1 = nullptr;
    platform::SocketControl *Winsock = nullptr;
};

// Timer1's interval: how long a search waits for the first reply.
inline constexpr int kReplyTimeoutMs = 2000;

class Discovery : public QObject
{
    Q_OBJECT
  public:
    // Connects itself to the controls' events: the search button, the list's double-click, the
    // open button, the help mark, Timer1 and Winsock. Accepted replies go into `table`, which
    // the window owns.
    Discovery(const DeviceListControls &controls, SearchEndpoints endpoints, DeviceTableData &table,
              std::function<void(const QString &, int)> appendLog, QObject *parent = nullptr);

    // The search command (button and menu): on the real network the limited broadcast goes out
    // of every adapter of this computer, one datagram each.
    void Command_search_Click();
    // "Search address…": asks for an address or range, then searches it.
    void MenuSearchAddress_Click();
    // Searches a typed address or CIDR range (up to /22) by unicast, paced; a bad entry gets a
    // message box and sends nothing. Returns whether the search started.
    bool searchAddress(const QString &input);
    // What the last search sent to, as its log line names it when nothing answers.
    QString triedText() const;
    bool isSending() const;
    // The DeviceTable index of the device shown in list row `row` (row >= 1), or -1.
    int recordForRow(int row) const;
    const QStringList &SearchIpList() const { return m_searchIpList; }

  private:
    // An accepted reply from the board search (each one, a repeated one too).
    void onReply(const FoundBoard &board);
    void Timer1_Timer();
    // The open command: List1's double-click and Command_openweb's click.
    void openPage();
    void Label2_Click();
    void reportSearchError(const platform::SocketError &error);
    // Clears the list, then sends to `hosts` (paced when `paced`) and logs the send line.
    void startSearch(const QStringList &hosts, bool paced, const QString &logSuffix);
    // The record for a device: the one the table already has for it, else a new one.
    int recordFor(const FoundBoard &board);

    DeviceListControls m_c;
    SearchEndpoints m_endpoints;
    DeviceTableData &m_table;
    BoardSearch *m_search; // on Winsock
    std::function<void(const QString &, int)> m_appendLog;
    QStringList m_searchIpList{QString()};
    QList<int> m_rowRecords{-1}; // row -> DeviceTable index; row 0 is the header
    QString m_lastAddress;       // what "Search address…" offers next time
    bool m_answered = false;     // a reply came since the last search started
};

} // namespace discovery
