// Search, replies and the device list commands.
#include "Discovery.h"
#include "DeviceTable.h"

#include "locale/LanguageTable.h"
#include "platform/Controls.h"
#include "platform/NetworkAdapters.h"
#include "platform/PacedSender.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"

#include <QLocale>
#include <QSet>
#include <QTime>
#include <QUrl>

namespace discovery
{
using loc::LangText;
using platform::SocketControl;

namespace
{
// The time of day as the system writes it, for the search's error texts.
QString timeOfDay()
{
    return QLocale::system().toString(QTime::currentTime(), QLocale::ShortFormat);
}
} // namespace

Discovery::Discovery(const DeviceListControls &controls, SearchEndpoints endpoints,
                     std::function<void(const QString &, int)> appendLog, QObject *parent)
    : QObject(parent), m_c(controls), m_endpoints(std::move(endpoints)),
      m_appendLog(std::move(appendLog))
{
    m_c.Timer1->setInterval(kReplyTimeoutMs);
    connect(m_c.Command_search, &QPushButton::clicked, this, [this] { Command_search_Click(); });
    connect(m_c.Command_openweb, &QPushButton::clicked, this, [this] { openPage(); });
    connect(m_c.List1, &platform::ListControl::DblClick, this, [this] { openPage(); });
    connect(m_c.Label2, &platform::LabelControl::Click, this, [this] { Label2_Click(); });
    connect(m_c.Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });
    connect(m_c.Winsock, &SocketControl::DataArrival, this, [this] { Winsock_DataArrival(); });
    m_pacer = new platform::PacedSender(this);
    // The reply time-out counts from the last datagram of a range.
    connect(m_pacer, &platform::PacedSender::finished, this, [this] {
        if (!m_answered) m_c.Timer1->start();
    });
}

void Discovery::Command_search_Click()
{
    // The limited broadcast leaves by the default route's adapter only; naming each adapter
    // reaches every link this computer is on. Any other target is sent as it is.
    QList<SearchTarget> targets;
    if (m_endpoints.targetHost == QLatin1String(kSearchBroadcastHost))
        targets = platform::broadcastTargets(platform::broadcastAdapters(), m_endpoints.targetHost,
                                             m_endpoints.targetPort);
    if (targets.isEmpty())
        targets = {SearchTarget{m_endpoints.targetHost, m_endpoints.targetPort, 0, {}, {}}};
    startSearch(targets, m_endpoints.targetHost, false, QString());
}

void Discovery::MenuSearchAddress_Click()
{
    const std::optional<QString> typed = platform::askText(
        m_c.window, {LangText(QStringLiteral("lang_search_address_title")),
                     LangText(QStringLiteral("lang_search_address_prompt")), m_lastAddress});
    if (typed) searchAddress(*typed);
}

bool Discovery::searchAddress(const QString &input)
{
    const SearchAddressInput parsed = parseSearchAddress(input);
    if (!parsed.range) {
        platform::messageBox(m_c.window, LangText(searchAddressErrorKey(parsed.error)),
                             platform::MessageIcon::Information, platform::MessageButtons::Ok);
        return false;
    }
    m_lastAddress = input.trimmed();
    QList<SearchTarget> targets = rangeTargets(*parsed.range, m_endpoints.targetPort);
    // This computer does not answer its own search.
    const QSet<QString> own = platform::ownIpv4Addresses();
    targets.removeIf([&own](const SearchTarget &t) { return own.contains(t.host); });
    if (targets.isEmpty()) {
        platform::messageBox(m_c.window,
                             LangText(searchAddressErrorKey(SearchAddressError::NotUnicast)),
                             platform::MessageIcon::Information, platform::MessageButtons::Ok);
        return false;
    }
    startSearch(targets, targets.first().host, true, u' ' + parsed.range->text());
    return true;
}

bool Discovery::isSending() const
{
    return m_pacer->isRunning();
}

int Discovery::sendOne(const SearchTarget &t)
{
    SocketControl *ws = m_c.Winsock;
    // The plain send keeps its own way out when the system has no route for a broadcast.
    if (t.interfaceIndex == 0 && t.host == ws->RemoteHost() && t.port == ws->RemotePort())
        return ws->SendData(SearchRequest());
    return ws->SendDataTo(SearchRequest(), t.host, t.port, t.interfaceIndex);
}

void Discovery::startSearch(const QList<SearchTarget> &targets, const QString &remoteHost,
                            bool paced, const QString &logSuffix)
{
    m_pacer->stop();
    // The list and the address list start again from their header.
    m_searchIpList = QStringList{QString()};
    m_rowRecords = {-1};
    m_filter.reset();
    m_answered = false;
    m_tried = describeTargets(targets);
    m_c.List1->clear();
    m_c.List1->addRow(LangText(QStringLiteral("lang_List1_AddItem")));

    // The socket is bound anew on the search port and stays bound for the replies.
    SocketControl *ws = m_c.Winsock;
    ws->Close();
    ws->setRemoteHost(remoteHost);
    ws->setRemotePort(m_endpoints.targetPort);
    ws->setLocalPort(m_endpoints.localPort);
    ws->setProtocol(SocketControl::ProtocolUdp);
    if (paced) {
        if (const int error = m_pacer->start(targets, [this](const SearchTarget &t) {
                return sendOne(t);
            })) {
            reportSearchError(error);
            return;
        }
    } else {
        // One datagram per adapter; an adapter that refuses it (no carrier) leaves the others.
        int firstError = 0;
        int sent = 0;
        for (const SearchTarget &t : targets) {
            const int error = sendOne(t);
            if (error == platform::kErrAddressInUse) {
                firstError = error;
                sent = 0;
                break;
            }
            if (error == 0)
                ++sent;
            else if (firstError == 0)
                firstError = error;
        }
        if (sent == 0) {
            reportSearchError(firstError);
            return;
        }
    }

    // A search started while another waits gets the full time-out again.
    m_appendLog(LangText(QStringLiteral("lang_sendsearch")) + QLatin1String(kSearchRequestLogText) +
                    logSuffix,
                0);
    m_c.Timer1->stop();
    if (!m_pacer->isRunning()) m_c.Timer1->start();
}

void Discovery::reportSearchError(int number)
{
    if (number == platform::kErrAddressInUse) {
        platform::messageBox(m_c.window, LangText(QStringLiteral("lang_error_10048")) + timeOfDay(),
                             platform::MessageIcon::None, platform::MessageButtons::OkCancel);
    } else {
        m_appendLog(LangText(QStringLiteral("lang_unkonwn_error")) + QString::number(number) +
                        u' ' + timeOfDay(),
                    1);
    }
    m_c.Command_search->setEnabled(true);
}

int Discovery::recordForRow(int row) const
{
    return row >= 0 && row < m_rowRecords.size() ? m_rowRecords[row] : -1;
}

int Discovery::recordFor(const QString &ip, const SearchReply &reply)
{
    const QString version = reply.version.value_or(QString());
    DeviceTableData &table = DeviceTable();
    if (const int known = table.findDevice(ip, reply.name, version); known > 0)
        return known; // left exactly as it is: an open panel may be showing it
    DeviceRecord r;
    r.Ip = ip;
    r.Name = reply.name;
    r.Version = version;
    r.Port = kDevicePort;
    r.RelayCount = kDefaultRelayCount;
    return table.append(r);
}

void Discovery::Winsock_DataArrival()
{
    // Everything about the datagram is read first: the list click below may run other events.
    SocketControl *ws = m_c.Winsock;
    const QByteArray data = ws->GetData();
    const QString sender = ws->RemoteHostIP();

    // The own broadcast comes back from the address of the interface it left by, which need
    // not be LocalIP on a computer with several interfaces: any own address is the program.
    if (sender == ws->LocalIP() || SocketControl::isOwnAddress(sender)) return;
    const std::optional<SearchReply> reply = parseSearchReply(data);
    if (!reply) return;
    // A board heard through two adapters of this computer is listed once.
    if (!m_filter.accept(sender, ws->ArrivalPoint())) return;
    m_answered = true;

    const QString version = reply->version.value_or(QString());
    const int record = recordFor(sender, *reply);
    m_rowRecords.append(record);
    m_c.List1->addRow(rowText(sender, reply->name, version));
    // Raises the list's click (and so opens or refreshes row 1's panel) only when the selected
    // row changes; recordForRow must already know the new row by then.
    m_c.List1->setListIndex(1);
    m_searchIpList.append(sender);

    const int devices = m_c.List1->ListCount() - 1;
    m_appendLog(QStringLiteral("\r\n") + LangText(QStringLiteral("lang_search_result")) +
                    QString::number(devices) + LangText(QStringLiteral("lang_search_result2")),
                0);
    m_c.Timer1->stop();
}

void Discovery::Timer1_Timer()
{
    m_appendLog(LangText(QStringLiteral("lang_receive_timeout")), 1);
    // So that a user can see why nothing answered: where the search went.
    if (!m_tried.isEmpty()) m_appendLog(LangText(QStringLiteral("lang_search_tried")) + m_tried, 1);
    m_c.Command_search->setEnabled(true);
    m_c.Timer1->stop();
}

void Discovery::openPage()
{
    const int row = m_c.List1->ListIndex();
    if (row <= 0 || row >= m_searchIpList.size()) return;
#ifdef Q_OS_WIN
    // Forget cached hardware addresses first, so a board that changed its address is reached.
    platform::startCommand(QStringLiteral("cmd.exe"),
                           {QStringLiteral("/c"), QStringLiteral("arp"), QStringLiteral("-d")});
#endif
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_searchIpList.at(row));
    platform::openUrl(url);
}

void Discovery::Label2_Click()
{
    platform::messageBox(m_c.window, m_c.Label2->toolTip(), platform::MessageIcon::Information,
                         platform::MessageButtons::Ok, QString());
}

} // namespace discovery
