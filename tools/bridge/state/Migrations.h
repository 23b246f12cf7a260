// The state database's schema, as the ordered steps that make it (see Migrations.cpp).
#pragma once

#include <QList>
#include <QString>

namespace state
{

struct Migration {
    int version;             // the schema version once this step has run
    const char *what;        // for the log
    QList<const char *> sql; // run in order, in the step's own transaction
};

// Every step, oldest first; the last one's version is this program's schema version.
const QList<Migration> &migrations();
int latestVersion();

} // namespace state
