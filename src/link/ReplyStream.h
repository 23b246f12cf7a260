// Cutting a byte stream from a relay board into replies by the lengths of the reply table, so a
// reply split over two arrivals is joined and two replies in one arrival are both read. The
// windows read each arrival as one reply instead; the command-line tool and the bridge use this.
#pragma once

#include "RelayProtocol.h"

#include <QByteArray>
#include <QList>

namespace boardlink
{

// The full length of the reply starting with `code`: 83, 8A and FD 3 bytes, 84, 85 and FE 2,
// FB and FC 1. A code not in the table counts as one byte, so the reader finds its footing
// again at the next byte.
int replyLength(quint8 code);

// How long a reply that is not yet whole waits for the rest of its bytes before it is read as
// it is (an 8A with one bitmap byte from a board with up to eight relays).
// Longer than a pause inside one reply on a slow link, short beside the poll's second.
inline constexpr int kStreamTailMs = 300;

class ReplyStream
{
  public:
    // Appends the bytes of an arrival and takes every whole reply off the front, in order.
    QList<QByteArray> feed(const QByteArray &bytes);
    // The bytes still waiting for the rest of their reply.
    const QByteArray &pending() const { return m_buffer; }
    // Takes what waits as one block of its own (for the time-out of kStreamTailMs).
    QByteArray flush();
    void clear() { m_buffer.clear(); }

  private:
    QByteArray m_buffer;
};

} // namespace boardlink
