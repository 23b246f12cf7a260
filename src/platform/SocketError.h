// A socket error as the core reports it: a named reason, the Windows Sockets number the windows
// show ("10061") and the words the command line and the service print ("connection refused").
#pragma once

#include <QAbstractSocket>
#include <QMetaType>
#include <QString>

namespace platform
{

// Error numbers the callers look at.
inline constexpr int kErrAddressInUse = 10048;
inline constexpr int kErrAddressNotAvailable = 10049;
inline constexpr int kErrNetworkUnreachable = 10051;
inline constexpr int kErrConnectionReset = 10054;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnectionRefused = 10061;
inline constexpr int kErrHostUnreachable = 10065;
inline constexpr int kErrHostNotFound = 11001;
inline constexpr int kErrWrongState = 40006; // call not allowed in the socket's current state

class SocketError
{
  public:
    enum Reason {
        NoError,
        PermissionDenied,
        MessageTooLong,
        UnsupportedOperation,
        AddressInUse,
        AddressNotAvailable,
        NetworkDown,
        NetworkUnreachable,
        ConnectionReset,
        NoBufferSpace,
        TimedOut,
        ConnectionRefused,
        HostUnreachable,
        HostNotFound,
        WrongState,
        UnknownError, // any other number; it is kept as it came
    };

    SocketError() = default;
    SocketError(Reason reason); // implicit: a function may return a bare reason
    // A Windows Sockets number as the socket control reports it; 0 is NoError.
    static SocketError fromNumber(int number);
    // A system error code (errno; 0 when none is known) decides, else Qt's own socket error:
    // Qt folds several causes into one of its errors, and only its texts, which follow the
    // user's language, tell them apart.
    static SocketError fromSocket(QAbstractSocket::SocketError error, int systemError = 0);

    Reason reason() const { return m_reason; }
    bool isError() const { return m_reason != NoError; }
    // The number the windows log.
    int number() const { return m_number; }
    // The socket's own description, which the Wi-Fi IO window logs after the number.
    QString description() const;
    // As people read it, for the command line, the service and its logs: "connection refused".
    QString errorString() const;

    friend bool operator==(const SocketError &a, const SocketError &b)
    {
        return a.m_reason == b.m_reason && a.m_number == b.m_number;
    }

  private:
    Reason m_reason = NoError;
    int m_number = 0;
};

} // namespace platform

Q_DECLARE_METATYPE(platform::SocketError)
