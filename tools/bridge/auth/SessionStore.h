// Login sessions of the web panel: a random token for the cookie (kept only as its digest), a
// CSRF token, idle and absolute expiry on an injected clock, and a bound per user.
// Thread-safe: the web thread uses it while the Qt thread may end a removed user's sessions.
// Kept in the state database once keepIn() has run, so that a restart signs nobody out.
#pragma once

#include "StateDb.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace auth
{

using Millis = std::chrono::milliseconds;
// Time for expiry and waits: a steady clock, so that a wall clock set right at boot (a board
// without a real-time clock) neither ends every session nor keeps one for ever.
Millis steadyNow();
// The wall clock in milliseconds since 1970: what the state database keeps, as the only clock
// that outlives a reboot.
qint64 wallNowMs();

struct SessionLimits {
    Millis idle = std::chrono::hours(12);
    Millis absolute = std::chrono::hours(24 * 7);
    // Logging in once more beyond this ends the user's least recently used session.
    int perUser = 10;
};

struct NewSession {
    QByteArray token; // for the cookie; the store keeps only its digest
    QByteArray csrf;
};

struct SessionInfo {
    QString user;
    quint64 stamp = 0; // the account's stamp at login (see Principal)
    QByteArray csrf;
};

class SessionStore
{
  public:
    explicit SessionStore(SessionLimits limits = {});

    NewSession create(const QString &user, quint64 stamp, Millis now);
    // The live session of this token, its idle time restarted; an expired one is ended.
    std::optional<SessionInfo> use(QByteArrayView token, Millis now);
    bool end(QByteArrayView token);
    int endUser(const QString &user);
    int size() const;
    SessionLimits limits() const { return m_limits; }
    // The live sessions, for the page's list: whose, how long ago begun and last used. Neither
    // token nor digest leaves the store.
    struct Listed {
        QString user;
        Millis age{};
        Millis idle{};
    };
    QList<Listed> list(Millis now) const;

    // From now on every session is kept in db's table too, and the live ones it holds are taken
    // in (returns how many): their ages come from the wall clock, so idle and lifetime count on
    // across the restart; a clock set back counts as no time gone. Called once at the start, on
    // db's thread. Logging in, out, the end of a user and expiry each change the table; a
    // session's last use is written at most once per kStoreUseEvery, so after a restart its idle
    // time may count from up to that much earlier.
    int keepIn(state::StateDb &db, Millis now, std::function<qint64()> wallMs = wallNowMs);
    static constexpr Millis kStoreUseEvery = std::chrono::minutes(1);

  private:
    struct Session {
        SessionInfo info;
        Millis created{};
        Millis lastUsed{};
        Millis storedUse{}; // lastUsed as the table has it
    };
    bool expired(const Session &s, Millis now) const;
    void dropExpiredLocked(Millis now);
    // The table's side of a change, handed to the database's thread; nothing without keepIn().
    void storeLocked(const QByteArray &digest, const Session &s, Millis now);
    void storeUseLocked(const QByteArray &digest, Session &s, Millis now);
    void forgetLocked(const QByteArray &digest);

    const SessionLimits m_limits;
    mutable QMutex m_mutex;
    QHash<QByteArray, Session> m_sessions; // by token digest
    state::Writer m_writer;
    std::function<qint64()> m_wallMs;
};

} // namespace auth
