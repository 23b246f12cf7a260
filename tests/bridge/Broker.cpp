// The broker fixture: mosquitto, mosquitto_sub and mosquitto_pub as processes on loopback.
#include "Broker.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

namespace brokertest
{
namespace
{

constexpr int kStartWaitMs = 10000;

// Tests the condition before the deadline, so it is checked at least once even with a timeout of
// 0. qWait runs the event loop between tests, which lets QProcess deliver its output and state
// changes.
bool spinUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(10);
    }
    return true;
}

// A short write counts as a failure. Empty text is fine and leaves an empty file, as happens for
// the client options of a broker without user or TLS.
bool writeFile(const QString &path, const QByteArray &text, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Runs a helper program to its end and demands exit code 0. Both output streams are merged so that
// the error text holds whatever the program printed; it is empty after the colon if the program
// could not be started.
bool run(const QString &program, const QStringList &arguments, const QString &dir, QString *error)
{
    QProcess p;
    // The openssl steps name their files without a folder, so they depend on this.
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

// The clients read their options from $XDG_CONFIG_HOME/mosquitto_sub (and _pub), so that the
// password stays off their command lines here too.
QProcessEnvironment clientEnvironment(const Broker &broker)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), broker.dir() + QStringLiteral("/clients"));
    return env;
}

} // namespace

// Port 0 asks the system for an unused port. The listener closes on return, which frees the number
// for the broker. A result of 0 means that listening failed.
quint16 freeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
    return server.serverPort();
}

Broker::Broker() = default;

// Stops the broker before the folder with its config and log is removed.
Broker::~Broker()
{
    stop();
}

// Builds the broker's config and the clients' option file side by side, so that user, password and
// CA match on both ends. Needs m_options and m_port set, and runs the helper programs before the
// config that names their files is written.
bool Broker::writeFiles(QString *error)
{
    const QString dir = m_dir.path();
    QByteArray conf = "persistence false\n"
                      "log_dest stderr\n"
                      "log_type all\n"
                      "listener " +
                      QByteArray::number(m_port) + " 127.0.0.1\n";
    if (m_options.tcpNoDelay) conf += "set_tcp_nodelay true\n";
    if (::geteuid() == 0)
        conf += "user root\n"; // else it would switch to the user "mosquitto", who cannot read here
    QByteArray clientOptions;
    if (m_options.username.isEmpty()) {
        conf += "allow_anonymous true\n";
    } else {
        conf += "allow_anonymous false\npassword_file " + dir.toUtf8() + "/passwords\n";
        // -c creates the password file and -b takes the password as an argument, so the program
        // asks for nothing.
        if (!run(QStringLiteral("mosquitto_passwd"),
                 {QStringLiteral("-b"), QStringLiteral("-c"), dir + QStringLiteral("/passwords"),
                  m_options.username, m_options.password},
                 dir, error))
            return false;
        // The option files hold one option with its value on each line.
        clientOptions +=
            "-u " + m_options.username.toUtf8() + "\n-P " + m_options.password.toUtf8() + "\n";
    }
    if (m_options.tls) {
        // A CA of our own and a certificate for 127.0.0.1 and localhost signed by it.
        const QStringList steps[] = {
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
             QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Quessa test CA"),
             QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
             QStringLiteral("ca.crt")},
            {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
             QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
             QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
             QStringLiteral("server.csr")},
            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
             QStringLiteral("san.ext"), QStringLiteral("-out"), QStringLiteral("server.crt")},
        };
        if (!writeFile(dir + QStringLiteral("/san.ext"),
                       "subjectAltName=IP:127.0.0.1,DNS:localhost\n", error))
            return false;
        for (const QStringList &step : steps) {
            if (!run(QStringLiteral("openssl"), step, dir, error)) return false;
        }
        // Full paths, because launch() sets no working directory for the broker.
        conf += "cafile " + dir.toUtf8() + "/ca.crt\ncertfile " + dir.toUtf8() +
                "/server.crt\nkeyfile " + dir.toUtf8() + "/server.key\n";
        clientOptions += "--cafile " + dir.toUtf8() + "/ca.crt\n";
    }
    if (!m_dir.isValid() || !QDir(dir).mkpath(QStringLiteral("clients"))) return false;
    return writeFile(dir + QStringLiteral("/mosquitto.conf"), conf, error) &&
           writeFile(dir + QStringLiteral("/clients/mosquitto_sub"), clientOptions, error) &&
           writeFile(dir + QStringLiteral("/clients/mosquitto_pub"), clientOptions, error);
}

// Picks the port once and keeps it in m_port, which is how restart() comes back where clients
// expect the broker.
bool Broker::start(const BrokerOptions &options, QString *error)
{
    m_options = options;
    m_port = freeLoopbackPort();
    if (m_port == 0) {
        *error = QStringLiteral("no free loopback port");
        return false;
    }
    return writeFiles(error) && launch(error);
}

// Starts mosquitto from the files already in the folder. start() calls it after writeFiles(),
// restart() calls it alone, so the users and certificates stay the same over a restart.
bool Broker::launch(QString *error)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Both streams go straight to a file, so no pipe has to be drained while the broker runs.
    // Appending keeps the output of the runs before a restart.
    m_process->setStandardOutputFile(m_dir.filePath(QStringLiteral("broker.log")),
                                     QIODevice::Append);
    m_process->start(QStringLiteral("mosquitto"),
                     {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
    if (!m_process->waitForStarted(kStartWaitMs)) {
        *error = QStringLiteral("mosquitto did not start: %1").arg(m_process->errorString());
        return false;
    }
    // A started process does not yet listen, so this connects until it is accepted. It also stops
    // when the broker has exited, for instance because the port was taken, instead of using up the
    // whole wait; the check below tells the two cases apart.
    const bool listening = spinUntil(
        [this] {
            if (m_process->state() != QProcess::Running) return true;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            return probe.waitForConnected(200);
        },
        kStartWaitMs);
    if (!listening || m_process->state() != QProcess::Running) {
        *error = QStringLiteral("mosquitto is not listening on %1: %2").arg(m_port).arg(log());
        return false;
    }
    return true;
}

bool Broker::restart(QString *error)
{
    stop();
    return launch(error);
}

void Broker::stop()
{
    // Makes a second stop, or one before any start, do nothing.
    if (!m_process) return;
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
}

bool Broker::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString Broker::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("broker.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

QStringList Broker::clientArguments() const
{
    // User, password and CA are not among these. They come from the option files, so a client also
    // needs the environment that clientEnvironment() makes.
    return {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
            QString::number(m_port)};
}

// --- Subscriber ---

Subscriber::Subscriber(const Broker &broker, const QStringList &filters)
    : m_broker(broker), m_filters(filters)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { read(); });
}

// Ends the client while m_buffer and m_messages still exist, since output arriving during the wait
// runs read().
Subscriber::~Subscriber()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

// Subscribes to a random probe topic besides the filters and publishes a retained message there.
// Being retained, it arrives whether the subscription is made before or after the publish, so its
// arrival shows that the client is subscribed. The probe messages land in m_messages like others
// until clear() is called.
bool Subscriber::start(QString *error)
{
    const QString probe =
        QStringLiteral("brokertest/probe/%1").arg(QRandomGenerator::global()->generate());
    QStringList arguments = m_broker.clientArguments();
    // Retained flag, topic, payload; one message a line.
    arguments << QStringLiteral("-F") << QStringLiteral("%r %t %p");
    for (const QString &filter : std::as_const(m_filters))
        arguments << QStringLiteral("-t") << filter;
    arguments << QStringLiteral("-t") << probe;
    m_process.setProcessEnvironment(clientEnvironment(m_broker));
    m_process.start(QStringLiteral("mosquitto_sub"), arguments);
    if (!m_process.waitForStarted(kStartWaitMs)) {
        *error = QStringLiteral("mosquitto_sub did not start");
        return false;
    }
    if (!publish(m_broker, probe, "ready", true) || !waitFor(probe, "ready")) {
        *error = QStringLiteral("mosquitto_sub got no probe: %1")
                     .arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
        return false;
    }
    // An empty retained message deletes the retained one on the broker. It may still reach this
    // subscriber after start() has returned.
    publish(m_broker, probe, QByteArray(), true); // leave no retained probe behind
    return true;
}

// Turns complete lines into messages and leaves an unfinished line in m_buffer for the next call.
// Both the output signal and the query methods call it; each byte is taken from the process once.
void Subscriber::read()
{
    m_buffer += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // The first two spaces split the line: "1 home/lamp on now" has them at 1 and 11, giving
        // retained, topic "home/lamp" and payload "on now". Payloads may hold spaces, but topics
        // may not, and a payload must stay on one line.
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0) continue;
        m_messages.append({line.left(first) == "1",
                           QString::fromUtf8(line.mid(first + 1, second - first - 1)),
                           line.mid(second + 1)});
    }
}

QList<Message> Subscriber::messages()
{
    read();
    return m_messages;
}

// Searches from the newest message back.
QByteArray Subscriber::last(const QString &topic)
{
    read();
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i) {
        if (m_messages[i].topic == topic) return m_messages[i].payload;
    }
    return QByteArray();
}

bool Subscriber::waitFor(const QString &topic, const QByteArray &payload, int timeoutMs)
{
    return spinUntil(
        [&] {
            read();
            for (const Message &m : std::as_const(m_messages)) {
                // Just a null payload means any payload; an empty one that is not null is
                // compared. Messages from before the call count as well, back to the last clear().
                if (m.topic == topic && (payload.isNull() || m.payload == payload)) return true;
            }
            return false;
        },
        timeoutMs);
}

// Unlike waitFor(), an older match does not count once another payload has followed. Null and
// empty byte arrays compare equal, so waiting for an empty payload succeeds at once on a topic
// that has had no message.
bool Subscriber::waitForLast(const QString &topic, const QByteArray &payload, int timeoutMs)
{
    return spinUntil([&] { return last(topic) == payload; }, timeoutMs);
}

QList<QByteArray> Subscriber::payloads(const QString &topic)
{
    read();
    QList<QByteArray> out;
    for (const Message &m : std::as_const(m_messages)) {
        if (m.topic == topic) out.append(m.payload);
    }
    return out;
}

int Subscriber::count(const QString &topic)
{
    return int(payloads(topic).size());
}

QList<Message> Subscriber::below(const QString &prefix)
{
    read();
    QList<Message> out;
    for (const Message &m : std::as_const(m_messages)) {
        // The slash keeps out topics that merely begin alike: the prefix "a/b" takes "a/b" and
        // "a/b/c" but not "a/bc".
        if (m.topic == prefix || m.topic.startsWith(prefix + QLatin1Char('/'))) out.append(m);
    }
    return out;
}

void Subscriber::clear()
{
    // Takes in what has already arrived first, so that it is dropped too instead of showing up
    // after the clear.
    read();
    m_messages.clear();
}

// Runs one client process for each message and waits for it. The payload travels as a command line
// argument, so it must be UTF-8 text without null bytes.
bool publish(const Broker &broker, const QString &topic, const QByteArray &payload, bool retain)
{
    QStringList arguments = broker.clientArguments();
    arguments << QStringLiteral("-t") << topic;
    if (payload.isEmpty())
        arguments << QStringLiteral("-n");
    else
        arguments << QStringLiteral("-m") << QString::fromUtf8(payload);
    if (retain) arguments << QStringLiteral("-r");
    QProcess p;
    p.setProcessEnvironment(clientEnvironment(broker));
    p.start(QStringLiteral("mosquitto_pub"), arguments);
    return p.waitForFinished(kStartWaitMs) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

} // namespace brokertest

namespace brokertest
{

// The client makes a message of each input line, so a line with a newline inside would arrive as
// two.
bool publishLines(const Broker &broker, const QString &topic, const QList<QByteArray> &lines)
{
    QStringList arguments = broker.clientArguments();
    arguments << QStringLiteral("-t") << topic << QStringLiteral("-l");
    QProcess p;
    p.setProcessEnvironment(clientEnvironment(broker));
    p.start(QStringLiteral("mosquitto_pub"), arguments);
    if (!p.waitForStarted(kStartWaitMs)) return false;
    for (const QByteArray &line : lines)
        p.write(line + '\n');
    // The end of input is what makes the client finish; QProcess closes the channel once the
    // pending lines are written.
    p.closeWriteChannel();
    return p.waitForFinished(kStartWaitMs) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

} // namespace brokertest
