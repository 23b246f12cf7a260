// The bridge program fixture.
#include "BridgeProcess.h"

#include "Device.h"

#include <QFile>
#include <QRegularExpression>

namespace bridgetest
{

std::pair<QString, QStringList> bridgeCommand(const QStringList &arguments)
{
    QString program = qEnvironmentVariable("QUESSA_BRIDGE", QStringLiteral(QUESSA_BRIDGE_PATH));
    QStringList emulator =
        qEnvironmentVariable("QUESSA_BRIDGE_EMULATOR").split(u' ', Qt::SkipEmptyParts);
    // Without an emulator the program runs directly. With one, its first word becomes the program:
    // "emu -L /root" gives emu with the arguments -L, /root, the bridge program, then the caller's
    // own. The braces evaluate left to right, so takeFirst has removed the command before the
    // remaining words are joined.
    if (emulator.isEmpty()) return {program, arguments};
    return {emulator.takeFirst(), emulator + QStringList{program} + arguments};
}

QString runUserCommand(const QString &usersPath, const QStringList &arguments,
                       const QByteArray &input)
{
    QProcess p;
    p.start(QStringLiteral(QUESSA_BRIDGE_PATH),
            QStringList{QStringLiteral("--users"), usersPath} + arguments);
    p.write(input);
    // Ends the command's input, so that one reading to the end of it does not wait for more.
    p.closeWriteChannel();
    p.waitForFinished(BridgeProcess::kWaitMs);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// Ends the process while m_log still exists: members are destroyed in reverse order, m_log before
// m_process, and the output handler appends to m_log.
BridgeProcess::~BridgeProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool BridgeProcess::start(const QByteArray &config, QString *error)
{
    m_configPath = m_dir.filePath(QStringLiteral("bridge.conf"));
    QFile file(m_configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
        *error = QStringLiteral("cannot write the config");
        return false;
    }
    // Flushes the text to disk before the program opens it.
    file.close();
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                     [this] { m_log += m_process.readAllStandardError(); });
    // The service's state (its database, a made certificate) in the test's folder unless the
    // config names another: never the machine's /var/lib.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("STATE_DIRECTORY"), m_dir.filePath(QStringLiteral("state")));
    m_process.setProcessEnvironment(env);
    const auto [program, arguments] = bridgeCommand({QStringLiteral("--config"), m_configPath});
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(kWaitMs)) {
        *error = m_process.errorString();
        return false;
    }
    return true;
}

// Searches the whole log since the start, so a line that came before the call counts too. For a
// repeated line, compare countLog() before and after.
bool BridgeProcess::waitForLog(const QString &pattern, int timeoutMs)
{
    // Lets ^ and $ match at each line, not just at the ends of the log.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    return sim::waitUntil([&] { return re.match(log()).hasMatch(); }, timeoutMs);
}

int BridgeProcess::countLog(const QString &pattern)
{
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    int n = 0;
    for (auto it = re.globalMatch(log()); it.hasNext(); it.next())
        ++n;
    return n;
}

QString BridgeProcess::log()
{
    m_log += m_process.readAllStandardError();
    return QString::fromUtf8(m_log);
}

} // namespace bridgetest
