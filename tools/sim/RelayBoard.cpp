// Firmware behaviour of the simulated relay board.
#include "RelayBoard.h"

#include <QtEndian>

namespace sim
{

// Cuts received bytes into relay commands, applies them to the board's state and builds the bytes
// to send back. takeCommands splits the buffer and keeps an unfinished command in it; answer runs
// one command against m_relays, m_normal and m_bypass and returns its reply. Voltage frames go out
// unasked, from a timer. The UDP search is separate: a matching request prefix is answered with a
// fixed-length description of the board.
QByteArray board::searchRequest()
{
    return QByteArray::fromHex("ff010102");
}

QByteArray board::searchReplyHeader()
{
    return QByteArray::fromHex("ff240100");
}

RelayBoard::RelayBoard(QObject *parent) : Device(parent)
{
    // m_voltage is read at each timeout, so setVoltage takes effect with the next report and needs
    // no timer restart.
    connect(&m_voltageTimer, &QTimer::timeout, this, [this] { sendVoltage(m_voltage); });
}

bool RelayBoard::relay(int n) const
{
    // The range test must come first: n = 0 would shift by -1, which is undefined.
    return n >= 1 && n <= board::MaxRelays && (m_relays >> (n - 1)) & 1;
}

void RelayBoard::setRelay(int n, bool on)
{
    if (n < 1 || n > board::MaxRelays) return;
    const quint16 bit = quint16(1u << (n - 1));
    m_relays = on ? (m_relays | bit) : (m_relays & ~bit);
}

void RelayBoard::sendVoltage(quint16 volts)
{
    QByteArray frame(1, board::Voltage);
    frame.append(char(volts >> 8)).append(char(volts & 0xFF));
    sendRaw(frame);
}

void RelayBoard::setVoltageReportInterval(int ms)
{
    if (ms > 0)
        m_voltageTimer.start(ms);
    else
        m_voltageTimer.stop();
}

QString RelayBoard::label() const
{
    return QStringLiteral("board %1 %2").arg(QString::fromLatin1(m_name), address().toString());
}

QString RelayBoard::format(const QByteArray &bytes) const
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QList<QByteArray> RelayBoard::takeCommands(QByteArray &buffer, bool)
{
    // 03 carries the relay number in a second byte; every other command is one byte. A lone 03
    // at the end waits for its number, as the firmware would.
    QList<QByteArray> commands;
    qsizetype i = 0;
    while (i < buffer.size()) {
        const qsizetype length = buffer.at(i) == board::Switch ? 2 : 1;
        if (i + length > buffer.size()) break;
        commands.append(buffer.mid(i, length));
        i += length;
    }
    // Only whole commands are removed. 0A 03 05 03 yields 0A and 03 05, and the last 03 stays
    // buffered.
    buffer.remove(0, i);
    return commands;
}

QByteArray RelayBoard::answer(const QByteArray &command)
{
    // Mask of the relays that exist: a count of 8 gives 0x00FF, a count of 0 gives 0.
    const quint16 all = quint16((1u << existingRelays()) - 1);
    QByteArray reply;
    switch (command.at(0)) {
    case board::Switch: {
        const int n = quint8(command.at(1));
        // A number outside the existing relays switches nothing and emits nothing, but is still
        // answered below.
        if (n >= 1 && n <= existingRelays()) {
            setRelay(n, !relay(n));
            emit stateChanged();
        }
        reply.append(board::SwitchReply).append(char(n)).append(char(relay(n) ? 1 : 0));
        break;
    }
    case board::AllOff:
        m_relays &= ~all;
        m_normal = false;
        emit stateChanged();
        reply.append(board::AllOffReply).append('\0');
        break;
    case board::AllOn:
        m_relays |= all;
        m_normal = true;
        emit stateChanged();
        reply.append(board::AllOnReply).append('\1');
        break;
    case board::Bypass:
        m_bypass = !m_bypass;
        emit stateChanged();
        reply.append(m_bypass ? board::BypassOn : board::BypassOff);
        break;
    case board::CountQuery:
        reply.append(board::CountReply).append(char(m_relayCount));
        break;
    case board::Status:
        // Low byte first, then relays 9 to 12: relays 1 and 9 on give 01 01.
        reply.append(board::StatusReply)
            .append(char(m_relays & 0xFF))
            .append(char((m_relays >> 8) & 0x0F));
        break;
    default:
        break; // unknown codes get no answer
    }
    return reply;
}

bool RelayBoard::isDiscoveryRequest(const QByteArray &datagram) const
{
    return datagram.startsWith(board::searchRequest());
}

QByteArray RelayBoard::discoveryReply() const
{
    // 0-3 header, 4-7 IPv4 address, 8-13 MAC, 14 relay count, 15-16 version (low byte first),
    // 17-18 TCP port (high byte first), 19-34 name padded with zeros, the rest zero.
    QByteArray reply(board::ReplyLength, '\0');
    reply.replace(0, 4, board::searchReplyHeader());
    const quint32 ip = advertisedAddress().toIPv4Address();
    qToBigEndian(ip, reply.data() + 4);
    const char mac[6] = {0x02, 0x00, 0x00, char(ip >> 16), char(ip >> 8), char(ip)};
    reply.replace(8, 6, m_mac.size() == 6 ? m_mac : QByteArray(mac, 6));
    reply[14] = char(std::min(m_relayCount, 255));
    reply[board::VersionLow] = char(m_version & 0xFF);
    reply[board::VersionHigh] = char(m_version >> 8);
    qToBigEndian(tcpPort(), reply.data() + 17);
    // setName caps the name at 16 bytes, so this overwrites zeros without lengthening the reply.
    reply.replace(board::NameOffset, m_name.size(), m_name);
    return reply;
}

} // namespace sim
