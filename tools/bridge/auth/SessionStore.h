// Login sessions of the web panel: a random token for the cookie (kept only as its digest), a
// CSRF token, idle and absolute expiry on an injected clock, and a bound per user.
// Thread-safe: the web thread uses it while the Qt thread may end a removed user's sessions.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <chrono>
#include <optional>

namespace auth
{

using Millis = std::chrono::milliseconds;
// Time for expiry and waits: a steady clock, so that a wall clock set right at boot (a board
// without a real-time clock) neither ends every session nor keeps one for ever.
Millis steadyNow();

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

  private:
    struct Session {
        SessionInfo info;
        Millis created{};
        Millis lastUsed{};
    };
    bool expired(const Session &s, Millis now) const;
    void dropExpiredLocked(Millis now);

    const SessionLimits m_limits;
    mutable QMutex m_mutex;
    QHash<QByteArray, Session> m_sessions; // by token digest
};

} // namespace auth
