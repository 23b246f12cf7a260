// The audit trail of commands from the web panel and the API: one line per command in the
// service's log, naming who, from where, which device, what, how it ended and when.
#pragma once

#include <QDateTime>
#include <QString>

namespace web
{

struct AuditEntry {
    QDateTime time; // when the command ended
    QString user;
    QString role;
    QString client; // the client's address
    QString device; // its ID
    QString what;   // "relay 3 on"
    int status = 0; // the answer's HTTP code
    QString result; // "confirmed", "already so", or why not
};

// "audit: 2026-05-04T10:00:00.123Z local (operator) from 127.0.0.1: hall relay 3 on: 200
// confirmed". Outside text (the result) is made fit for one line.
QString auditLine(const AuditEntry &entry);

// Writes the line to the log. Every command of the web ends here.
void audit(const AuditEntry &entry);

} // namespace web
