// How a confirmed exchange with a device ended, shared by the board and module operations.
#pragma once

#include "SocketError.h"

#include <QString>

namespace platform
{

enum class OperationError {
    None,
    Link,         // the link did not open or closed: refused, unreachable, timed out
    NoReply,      // the device did not answer in time
    NotConfirmed, // the device answered with the other state
    NoSuchRelay,  // the relay or output is beyond what the device has
    Interrupted,  // cancelled before the end
    Replaced,     // a newer command for the same target took its place before it ran
};

struct OperationResult {
    OperationError error = OperationError::None;
    SocketError socketError; // with Link, when a socket error ended it
    QString message;         // one line without the address: "connection refused", ...
    bool ok() const { return error == OperationError::None; }
};

} // namespace platform
