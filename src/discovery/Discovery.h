// The relay-controller search of the network-controller window: the search command, the reply
// handling that fills the device list, DeviceTable and SearchIpList, the time-out, and the
// device list's open-page and help commands.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace platform {
class ButtonControl;
class LabelControl;
class ListControl;
class SocketControl;
class TimerControl;
} // namespace platform

namespace discovery {

// Where the search goes. The defaults are the real network's; tests point them at loopback.
struct SearchEndpoints {
    QString targetHost = QStringLiteral("255.255.255.255");
    int targetPort = 1901;
    int localPort = 1901;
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

class Discovery : public QObject
{
    Q_OBJECT
public:
    Discovery(const DeviceListControls &controls, SearchEndpoints endpoints,
              std::function<void(const QString &, int)> appendLog, QObject *parent = nullptr);

    // The search command (button and menu).
    void Command_search_Click();
    // The DeviceTable index of the device shown in list row `row` (row >= 1), or -1.
    int recordForRow(int row) const;
    const QStringList &SearchIpList() const { return m_searchIpList; }

private:
    void Winsock_DataArrival();
    void Timer1_Timer();
    void openPage();
    void Label2_Click();

    DeviceListControls m_c;
    SearchEndpoints m_endpoints;
    std::function<void(const QString &, int)> m_appendLog;
    QStringList m_searchIpList{QString()};
    QList<int> m_rowRecords{-1}; // row -> DeviceTable index
};

} // namespace discovery
