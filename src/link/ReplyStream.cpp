// Relay board replies cut from a byte stream by the lengths of the reply table.
#include "ReplyStream.h"

namespace boardlink
{

int replyLength(quint8 code)
{
    switch (code) {
    case reply::Switch:
        return reply::SwitchLength;
    case reply::AllOff:
    case reply::AllOn:
        return reply::AllLength;
    case reply::Status:
        return reply::StatusLength;
    case reply::Voltage:
        return reply::VoltageLength;
    case reply::Count:
        return reply::CountLength;
    default:
        return 1; // FB, FC, and any code the table lacks
    }
}

QList<QByteArray> ReplyStream::feed(const QByteArray &bytes)
{
    m_buffer.append(bytes);
    QList<QByteArray> replies;
    qsizetype at = 0;
    while (at < m_buffer.size()) {
        const int length = replyLength(quint8(m_buffer.at(at)));
        if (m_buffer.size() - at < length) break; // the rest comes with the next arrival
        replies.append(m_buffer.mid(at, length));
        at += length;
    }
    m_buffer.remove(0, at);
    return replies;
}

QByteArray ReplyStream::flush()
{
    return std::exchange(m_buffer, {});
}

} // namespace boardlink
