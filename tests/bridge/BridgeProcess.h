// The quessa-bridge program as the tests run it: a config file of the test's making in a folder
// of its own, the process, and its log lines (standard error) kept for the test to look at.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>

namespace bridgetest
{

// The program and arguments that run quessa-bridge with `arguments`: this tree's program, or
// QUESSA_BRIDGE when set (another build's), run through QUESSA_BRIDGE_EMULATOR when that is set
// (a command, words split on spaces), as the cross checks run the target's build.
std::pair<QString, QStringList> bridgeCommand(const QStringList &arguments);
// Runs one of quessa-bridge's user commands on `usersPath` (`--add-user alice ...`) with `input`
// on its standard input; what it printed, both streams.
QString runUserCommand(const QString &usersPath, const QStringList &arguments,
                       const QByteArray &input);

class BridgeProcess
{
  public:
    static constexpr int kWaitMs = 15000;

    BridgeProcess() = default;
    BridgeProcess(const BridgeProcess &) = delete;
    BridgeProcess &operator=(const BridgeProcess &) = delete;
    ~BridgeProcess(); // kills it if it still runs

    // Writes `config` and starts the program with it; true once it runs.
    bool start(const QByteArray &config, QString *error);
    // Waits for a log line matching pattern; true when there is one.
    bool waitForLog(const QString &pattern, int timeoutMs = kWaitMs);
    int countLog(const QString &pattern);
    QString log();
    QProcess &process() { return m_process; }
    QString configPath() const { return m_configPath; }
    // The config's folder, for the files a test puts beside it.
    QString dir() const { return m_dir.path(); }

  private:
    QTemporaryDir m_dir;
    QString m_configPath;
    QProcess m_process;
    QByteArray m_log;
};

} // namespace bridgetest
