// Running one quessa-cli command over the headless sessions: board and module searches, status,
// the confirmed switching commands, the pulse, and watch; output as text or JSON.
#pragma once

#include "CliCommand.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace cli
{

class Runner : public QObject
{
    Q_OBJECT
  public:
    explicit Runner(Invocation invocation, QObject *parent = nullptr);
    ~Runner() override;

    // Runs the command to its end and returns the exit status.
    int exec();
    // Ctrl+C or SIGTERM: the command ends as soon as it safely can (a pulse switches its relay
    // off first) with status 1.
    void interrupt();

  private:
    void finish(int status);
    // One line or block on standard output; a failed write ends the command with status 1.
    void print(const QString &line);
    template <typename Search, typename Item>
    void runAnySearch(Search *search, const QString &what, const QStringList &header,
                      QJsonObject (*toJson)(const Item &), QStringList (*toRow)(const Item &));
    void runSearch();
    void runIoSearch();
    void runBoards();
    void runPulse();
    void runWatch();
    void runModule();

    Invocation m_inv;
    QEventLoop m_loop;
    QTimer m_watchdog;
    bool m_interrupted = false;
    bool m_done = false;
    int m_status = kExitOk;
    std::function<void()> m_onInterrupt;
};

// The whole program: Qt's own messages silenced, SIGINT and SIGTERM turned into interrupt().
int cliMain(int argc, char **argv);

} // namespace cli
