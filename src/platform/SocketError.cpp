// The one table of socket errors: reason, number, description and words.
#include "SocketError.h"

#include <array>
#include <cerrno>

namespace platform
{
namespace
{
// Keeps one constant row for each reason and translates between reasons, numbers and texts through
// it. The constructor, description() and errorString() use the reason's value as an index into the
// table, while fromNumber() searches the rows by number. fromSocket() only picks a reason; the
// constructor it converts through then fills in the number. The indexing holds only while the rows
// follow the enum, which is checked at compile time.
struct Row {
    SocketError::Reason reason;
    int number;
    const char *description; // the socket's own, shown in the Wi-Fi IO window's log
    const char *words;       // for people; empty: the description in lower case and the number
};

// In the order of SocketError::Reason.
constexpr std::array<Row, SocketError::UnknownError + 1> kRows{{
    {SocketError::NoError, 0, "", ""},
    {SocketError::PermissionDenied, 10013, "Permission denied", ""},
    {SocketError::MessageTooLong, 10040, "Message too long", ""},
    {SocketError::UnsupportedOperation, 10045, "Operation not supported", ""},
    {SocketError::AddressInUse, kErrAddressInUse, "Address in use", ""},
    {SocketError::AddressNotAvailable, kErrAddressNotAvailable,
     "Address is not available from the local machine", "address not available"},
    {SocketError::NetworkDown, 10050, "Network is down", ""},
    {SocketError::NetworkUnreachable, kErrNetworkUnreachable, "Network is unreachable",
     "network unreachable"},
    {SocketError::ConnectionReset, kErrConnectionReset, "Connection is reset by remote side",
     "connection reset"},
    {SocketError::NoBufferSpace, 10055, "No buffer space is available", ""},
    {SocketError::TimedOut, kErrTimedOut,
     "Attempt to connect timed out without establishing a connection", "connection timed out"},
    {SocketError::ConnectionRefused, kErrConnectionRefused, "Connection is forcefully rejected",
     "connection refused"},
    {SocketError::HostUnreachable, kErrHostUnreachable, "Host is unreachable", "host unreachable"},
    {SocketError::HostNotFound, kErrHostNotFound, "Authoritative answer: Host not found",
     "host not found"},
    {SocketError::WrongState, kErrWrongState,
     "Wrong protocol or connection state for the requested transaction or request", ""},
    // Interrupted or unknown: a generic failure number.
    {SocketError::UnknownError, 10004, "Unexpected error", ""},
}};

// A forgotten row is caught too: the array's tail is then zero-filled, so its last reason reads as
// NoError and does not match its index.
constexpr bool rowsInReasonOrder()
{
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].reason != SocketError::Reason(i)) return false;
    }
    return true;
}
static_assert(rowsInReasonOrder(), "one row per reason, in the order of the enum");

// The reason must be one of the enumerators, since it is the index itself: TimedOut is 10 and
// picks the eleventh row.
const Row &rowOf(SocketError::Reason reason)
{
    return kRows[std::size_t(reason)];
}
} // namespace

SocketError::SocketError(Reason reason) : m_reason(reason), m_number(rowOf(reason).number) {}

SocketError SocketError::fromNumber(int number)
{
    for (const Row &row : kRows) {
        if (row.number == number) return row.reason;
    }
    // Overwriting the number keeps what came in: 10057 has no row, so it becomes UnknownError with
    // 10057 rather than 10004, and compares unequal to a plain UnknownError.
    SocketError unknown(UnknownError);
    unknown.m_number = number;
    return unknown;
}

SocketError SocketError::fromSocket(QAbstractSocket::SocketError error, int systemError)
{
    // Compared by name because errno values are the system's own and differ from the numbers in
    // the table. Zero or a code not listed here falls through to Qt's error below.
    switch (systemError) {
    case ECONNREFUSED:
        return ConnectionRefused;
    case ECONNRESET:
        return ConnectionReset;
    case ETIMEDOUT:
        return TimedOut;
    case ENETUNREACH:
        return NetworkUnreachable;
    case EHOSTUNREACH:
        return HostUnreachable;
    case ENETDOWN:
        return NetworkDown;
    case EADDRINUSE:
        return AddressInUse;
    case EADDRNOTAVAIL:
        return AddressNotAvailable;
    case EACCES:
        return PermissionDenied;
    case EMSGSIZE:
        return MessageTooLong;
    case ENOBUFS:
        return NoBufferSpace;
    default:
        break;
    }
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ConnectionRefused;
    case QAbstractSocket::RemoteHostClosedError:
        return ConnectionReset;
    case QAbstractSocket::HostNotFoundError:
        return HostNotFound;
    case QAbstractSocket::SocketAccessError:
        return PermissionDenied;
    case QAbstractSocket::SocketResourceError:
        return NoBufferSpace;
    case QAbstractSocket::SocketTimeoutError:
        return TimedOut;
    case QAbstractSocket::DatagramTooLargeError:
        return MessageTooLong;
    case QAbstractSocket::AddressInUseError:
        return AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return AddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return UnsupportedOperation;
    case QAbstractSocket::OperationError:
        return WrongState;
    // Qt's broad network error, so the switch above matters: with ENETUNREACH the result is
    // NetworkUnreachable (10051), and without a listed code it is NetworkDown (10050).
    case QAbstractSocket::NetworkError:
        return NetworkDown;
    default:
        return UnknownError;
    }
}

QString SocketError::description() const
{
    // Depends on the reason alone, so every number without a row gives "Unexpected error".
    return QString::fromLatin1(rowOf(m_reason).description);
}

QString SocketError::errorString() const
{
    const Row &row = rowOf(m_reason);
    if (*row.words) return QString::fromLatin1(row.words);
    // NoError has neither words nor description; without this line it would read " (0)".
    if (m_reason == NoError) return {};
    // Uses the stored number, not the row's: fromNumber(10057) gives "unexpected error (10057)",
    // and PermissionDenied gives "permission denied (10013)".
    return description().toLower() + QStringLiteral(" (") + QString::number(m_number) + u')';
}

} // namespace platform
