// quessa-bridge's user administration on the command line: --add-user, --remove-user,
// --list-users, --add-token, --remove-token, on the users file the configuration names (or
// the one --users FILE names). A
// password comes from the terminal (echo off, asked twice) or from standard input when that is
// not a terminal; never from the command line. main() adds the options and hands over.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include <cstdio>

#include "UserStore.h"

namespace auth
{

// One change of the users file from the panel's page, as an operator asks it: a user added (or
// given a new role and password), a password set anew, a user removed. The same file, lock and
// hash as the command line's.
struct UserEdit {
    enum class Kind { Add, Password, Remove };
    Kind kind = Kind::Add;
    QString name;
    Role role{};
    QByteArray password; // Add, Password; wiped once hashed
};
// Empty when done, else the sentence why not (the file is left as it was). `by` is the operator
// asking: nobody removes or demotes themselves, and the last operator stays one, so that the
// page can never lock every operator out.
QString editUsers(const QString &path, UserEdit edit, const QString &by);

class UserAdmin
{
  public:
    UserAdmin();

    void addOptions(QCommandLineParser &parser) const;
    // Whether the command line asks for one of the administration actions.
    bool requested(const QCommandLineParser &parser) const;
    // Carries the action out: data on out (the list, a new token), one line on err for what
    // was done or what is wrong. Exit status 0, 1 (failed) or 2 (wrong use).
    int run(const QCommandLineParser &parser, std::FILE *in = stdin, std::FILE *out = stdout,
            std::FILE *err = stderr) const;
    bool namesUsersFile(const QCommandLineParser &parser) const { return parser.isSet(m_users); }
    // The configuration's users file, taken when --users is not given.
    void setConfiguredUsersPath(const QString &path) { m_configuredUsers = path; }
    // --users, or the configuration's file, or the default file.
    QString usersPath(const QCommandLineParser &parser) const;

  private:
    QCommandLineOption m_users;
    QCommandLineOption m_addUser;
    QCommandLineOption m_removeUser;
    QCommandLineOption m_listUsers;
    QCommandLineOption m_addToken;
    QCommandLineOption m_removeToken;
    QCommandLineOption m_role;
    QString m_configuredUsers;
};

} // namespace auth
