// Search, replies and the device list commands.
#include "Discovery.h"
#include "DeviceTable.h"
#include "SearchTargets.h"

#include "locale/LanguageTable.h"
#include "platform/Controls.h"
#include "platform/NetworkAdapters.h"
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
// The time of day in the system's (long) time format, seconds included, for the search's
// error texts.
QString timeOfDay()
{
    return QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat);
}
} // namespace

Discovery::Discovery(const DeviceListControls &controls, SearchEndpoints endpoints,
                     DeviceTableData &table, std::function<void(const QString &, int)> appendLog,
                     QObject *parent)
    : QObject(parent), m_c(controls), m_endpoints(std::move(endpoints)), m_table(table),
      m_appendLog(std::move(appendLog))
{
    m_c.Timer1->setInterval(kReplyTimeoutMs);
    connect(m_c.Command_search, &QPushButton::clicked, this, [this] { Command_search_Click(); });
    connect(m_c.Command_openweb, &QPushButton::clicked, this, [this] { openPage(); });
    connect(m_c.List1, &platform::ListControl::DblClick, this, [this] { openPage(); });
    connect(m_c.Label2, &platform::LabelControl::Click, this, [this] { Label2_Click(); });
    connect(m_c.Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });
    // The search runs on the window's socket, fails as the window's search does when its port is
    // taken, and listens until the next search; Timer1 times the first reply.
    m_search = new BoardSearch(m_c.Winsock, this);
    m_search->setTargets({m_endpoints.targetHost});
    m_search->setTargetPort(m_endpoints.targetPort);
    m_search->setLocalPort(m_endpoints.localPort);
    m_search->setLocalPortFallback(false);
    m_search->setTimeout(0);
    connect(m_search, &BoardSearch::replyReceived, this, &Discovery::onReply);
    // The reply time-out of a range counts from its last datagram.
    connect(m_search, &BoardSearch::sendingFinished, this, [this] {
        if (!m_answered) m_c.Timer1->start();
    });
}

void Discovery::Command_search_Click()
{
    // On the real network the search sends the limited broadcast out of each adapter.
    startSearch({m_endpoints.targetHost}, false, QString());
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
    QStringList hosts;
    if (parsed.range) {
        m_lastAddress = input.trimmed();
        // This computer does not answer its own search.
        const QSet<QString> own = platform::ownIpv4Addresses();
        for (const SearchTarget &t : rangeTargets(*parsed.range, m_endpoints.targetPort))
            if (!own.contains(t.host)) hosts << t.host;
    }
    if (hosts.isEmpty()) {
        const SearchAddressError error =
            parsed.range ? SearchAddressError::NotUnicast : parsed.error;
        platform::messageBox(m_c.window, LangText(searchAddressErrorKey(error)),
                             platform::MessageIcon::Information, platform::MessageButtons::Ok);
        return false;
    }
    startSearch(hosts, true, u' ' + parsed.range->text());
    return true;
}

QString Discovery::triedText() const
{
    return describeTargets(m_search->sentTo());
}

bool Discovery::isSending() const
{
    return m_search->isSending();
}

void Discovery::startSearch(const QStringList &hosts, bool paced, const QString &logSuffix)
{
    // The list and the address list start again from their header.
    m_searchIpList = QStringList{QString()};
    m_rowRecords = {-1};
    m_answered = false;
    m_c.List1->clear();
    m_c.List1->addRow(LangText(QStringLiteral("lang_List1_AddItem")));

    // The socket is bound anew on the search port and stays bound for the replies.
    m_search->setTargets(hosts);
    m_search->setPace(paced ? kSearchPaceMs : 0);
    if (const platform::SocketError error = m_search->start(); error.isError()) {
        reportSearchError(error);
        return;
    }

    // A search started while another waits gets the full time-out again: kept on purpose, since
    // the boards answer the new request and its replies need the whole wait. A range's wait
    // starts after its last datagram.
    m_appendLog(LangText(QStringLiteral("lang_sendsearch")) + QLatin1String(kSearchRequestLogText) +
                    logSuffix,
                0);
    m_c.Timer1->stop();
    if (!m_search->isSending()) m_c.Timer1->start();
}

void Discovery::reportSearchError(const platform::SocketError &error)
{
    if (error.reason() == platform::SocketError::AddressInUse) {
        platform::messageBox(m_c.window, LangText(QStringLiteral("lang_error_10048")) + timeOfDay(),
                             platform::MessageIcon::None, platform::MessageButtons::OkCancel);
    } else {
        m_appendLog(LangText(QStringLiteral("lang_unkonwn_error")) +
                        QString::number(error.number()) + u' ' + timeOfDay(),
                    1);
    }
    m_c.Command_search->setEnabled(true);
}

int Discovery::recordForRow(int row) const
{
    return row >= 0 && row < m_rowRecords.size() ? m_rowRecords[row] : -1;
}

int Discovery::recordFor(const FoundBoard &board)
{
    const QString version = board.versionText();
    DeviceTableData &table = m_table;
    if (const int known = table.findDevice(board.address, board.name, version); known > 0)
        return known; // left exactly as it is: an open panel may be showing it
    DeviceRecord r;
    r.Ip = board.address;
    r.Name = board.name;
    r.Version = version;
    r.Port = kDevicePort;
    r.RelayCount = kDefaultRelayCount;
    return table.append(r);
}

void Discovery::onReply(const FoundBoard &board)
{
    // The search has left out the own broadcast, anything that is no reply and the copies of a
    // reply heard through a second adapter.
    m_answered = true;
    const int record = recordFor(board);
    m_rowRecords.append(record);
    m_c.List1->addRow(rowText(board.address, board.name, board.versionText()));
    // Raises the list's click (and so opens or refreshes row 1's panel) only when the selected
    // row changes; recordForRow must already know the new row by then.
    m_c.List1->setListIndex(1);
    m_searchIpList.append(board.address);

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
    if (const QString tried = triedText(); !tried.isEmpty())
        m_appendLog(LangText(QStringLiteral("lang_search_tried")) + tried, 1);
    m_c.Command_search->setEnabled(true);
    m_c.Timer1->stop();
}

void Discovery::openPage()
{
    const int row = m_c.List1->ListIndex();
    if (row <= 0 || row >= m_searchIpList.size()) return;
    platform::openDevicePage(m_searchIpList.at(row));
}

void Discovery::Label2_Click()
{
    platform::messageBox(m_c.window, m_c.Label2->toolTip(), platform::MessageIcon::Information,
                         platform::MessageButtons::Ok, QString());
}

} // namespace discovery
