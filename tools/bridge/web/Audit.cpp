// Audit lines.
#include "Audit.h"

#include "Log.h"

namespace web
{

QString auditLine(const AuditEntry &e)
{
    // The six strings fill %1 to %6 in a single pass, which leaves %7 for the status and %8 for
    // the result.
    return QStringLiteral("audit: %1 %2 (%3) from %4: %5 %6: %7 %8")
        .arg(e.time.toUTC().toString(Qt::ISODateWithMs), bridge::printable(e.user), e.role,
             e.client, e.device, e.what)
        .arg(e.status)
        .arg(bridge::printable(e.result));
}

void audit(const AuditEntry &entry)
{
    bridge::logLine(auditLine(entry));
}

} // namespace web
