// quessa-cli's commands over the headless core, and the program around them.
#include "CliRun.h"

#include "discovery/BoardSearch.h"
#include "discovery/SearchTargets.h"
#include "link/BoardOperation.h"
#include "link/BoardSession.h"
#include "platform/LogText.h"
#include "platform/NetworkAdapters.h"
#include "platform/SignalEvents.h"
#include "wifi_io/ModuleOperation.h"
#include "wifi_io/ModuleSearch.h"
#include "wifi_io/ModuleSession.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace cli
{

namespace
{
// The pulse's switch-off gets at least this long, whenever it starts.
constexpr int kPulseOffMinMs = 800;
// The watchdog fires this long after a command's own time is up: every command ends within its
// time-out plus one second, whatever the device does.
constexpr int kWatchdogSlackMs = 950;
// What the safety limit allows per datagram of a --to range: the pace, with room for a busy
// machine's late timer.
constexpr int kRangeSlackMs = 4 * discovery::kSearchPaceMs;
// How often watch looks whether its reader is still there.
constexpr int kReaderCheckMs = 100;

// False when the text did not get out whole (a reader that went away, a full disk).
bool writeTo(FILE *f, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const bool whole =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size());
    return std::fflush(f) == 0 && whole;
}
bool out(const QString &line)
{
    return writeTo(stdout, line + u'\n');
}
// One line on standard error, naming what failed first. What a device said goes into it
// escaped, so that it stays one line and cannot drive the terminal.
void fail(const QString &who, const QString &what)
{
    writeTo(stderr, platform::escapedText(QString(who + QStringLiteral(": ") + what)) + u'\n');
}
void note(const QString &what)
{
    fail(QStringLiteral("quessa-cli"), what);
}

QString json(const QJsonValue &v)
{
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}
QString onOff(const std::optional<bool> &on)
{
    return on ? onOff(*on) : QStringLiteral("-");
}

QJsonArray boolArray(const QList<bool> &values)
{
    QJsonArray a;
    for (bool v : values)
        a.append(v);
    return a;
}

// {"address", "port", "relay_count", "relays", "bypass"?, "normal"?}
QJsonObject boardJson(const Endpoint &ep, const boardlink::BoardState &s)
{
    QJsonObject o{{"address", ep.host}, {"port", ep.port}, {"relays", boolArray(s.relayList())}};
    o.insert("relay_count", s.relayCount ? QJsonValue(*s.relayCount) : QJsonValue());
    if (s.bypass) o.insert("bypass", *s.bypass);
    if (s.normal) o.insert("normal", *s.normal);
    return o;
}

QString boardHeader()
{
    QString h =
        QStringLiteral("%1 %2").arg(QStringLiteral("BOARD"), -21).arg(QStringLiteral("COUNT"), -6);
    for (int n = 1; n <= boardlink::kRelayCount; ++n)
        h += QStringLiteral("%1").arg(n, -4);
    return h + QStringLiteral("NORMAL  BYPASS");
}

QString boardRow(const Endpoint &ep, const boardlink::BoardState &s)
{
    QString r = QStringLiteral("%1 %2")
                    .arg(ep.text(), -21)
                    .arg(s.relayCount ? QString::number(*s.relayCount) : QStringLiteral("-"), -6);
    const QList<bool> relays = s.relayList();
    for (int n = 0; n < boardlink::kRelayCount; ++n)
        r += QStringLiteral("%1").arg(n < relays.size() ? onOff(relays[n]) : QString(), -4);
    return r + QStringLiteral("%1  %2").arg(onOff(s.normal), -6).arg(onOff(s.bypass));
}

QList<bool> moduleList(const auto &values)
{
    QList<bool> l;
    for (const auto &v : values)
        l.append(v.value_or(false));
    return l;
}

// {"address", "port", "outputs": [5], "inputs": [2]}: true where the window shows on.
QJsonObject moduleJson(const Endpoint &ep, const wifiio::ModuleState &s)
{
    return {{"address", ep.host},
            {"port", ep.port},
            {"outputs", boolArray(moduleList(s.outputs))},
            {"inputs", boolArray(moduleList(s.inputs))}};
}

QString moduleHeader()
{
    return QStringLiteral("%1 OUT1 OUT2 OUT3 OUT4 OUT5 IN1  IN2")
        .arg(QStringLiteral("MODULE"), -21);
}

QString moduleRow(const Endpoint &ep, const wifiio::ModuleState &s)
{
    QString r = QStringLiteral("%1 ").arg(ep.text(), -21);
    for (const auto &o : s.outputs)
        r += QStringLiteral("%1 ").arg(onOff(o), -4);
    for (const auto &i : s.inputs)
        r += QStringLiteral("%1 ").arg(onOff(i), -4);
    return r.trimmed();
}

boardlink::BoardRequest boardRequest(const Invocation &inv)
{
    using boardlink::BoardAction;
    const QString &a = inv.action;
    switch (inv.command) {
    case Command::Relay:
        return {a == "on"    ? BoardAction::RelayOn
                : a == "off" ? BoardAction::RelayOff
                             : BoardAction::RelayToggle,
                inv.number};
    case Command::All:
        return {a == "on" ? BoardAction::AllOn : BoardAction::AllOff, 0};
    case Command::Bypass:
        return {a == "on"    ? BoardAction::BypassOn
                : a == "off" ? BoardAction::BypassOff
                             : BoardAction::BypassToggle,
                0};
    default:
        return {BoardAction::Read, 0};
    }
}

int statusFor(const platform::OperationResult &r)
{
    if (r.ok()) return kExitOk;
    return r.error == platform::OperationError::NoSuchRelay ? kExitUsage : kExitFailed;
}
} // namespace

Runner::Runner(Invocation invocation, QObject *parent)
    : QObject(parent), m_inv(std::move(invocation))
{
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        note(QStringLiteral("gave up: no end within the time-out"));
        finish(kExitFailed);
    });
}

Runner::~Runner() = default;

void Runner::finish(int status)
{
    if (m_done) return;
    m_done = true;
    m_status = status;
    m_loop.exit(status);
}

void Runner::print(const QString &line)
{
    if (m_done) return;
    if (out(line)) return;
    // Nobody reads any more (`watch ... | head -1`) or the output cannot be written: the
    // command ends. A reader that went away is the usual end of a pipe and needs no word.
    if (errno != EPIPE) note(QStringLiteral("standard output: %1").arg(qt_error_string(errno)));
    finish(kExitFailed);
}

void Runner::interrupt()
{
    if (m_interrupted) return; // a second signal changes nothing: a pulse still switches off
    m_interrupted = true;
    if (m_onInterrupt)
        m_onInterrupt();
    else
        finish(kExitFailed);
}

int Runner::exec()
{
    // A range is sent first, paced; its time-out counts from the last datagram.
    int limit = m_inv.timeoutMs + kWatchdogSlackMs + int(m_inv.rangeHosts.size()) * kRangeSlackMs;
    switch (m_inv.command) {
    case Command::Search:
        runSearch();
        break;
    case Command::IoSearch:
        runIoSearch();
        break;
    case Command::Status:
    case Command::All:
    case Command::Bypass:
        runBoards();
        break;
    case Command::Relay:
        if (m_inv.action == QLatin1String("pulse")) {
            limit += m_inv.pulseMs;
            runPulse();
        } else {
            runBoards();
        }
        break;
    case Command::Watch:
        limit = 0; // until interrupted
        runWatch();
        break;
    case Command::IoStatus:
    case Command::IoOut:
    case Command::IoAll:
        runModule();
        break;
    case Command::None:
        return kExitUsage;
    }
    if (m_done) return m_status;
    if (limit > 0) m_watchdog.start(limit);
    return m_loop.exec();
}

// Both searches alike: endpoints from the command line, the note on standard error, and the
// list of devices (one JSON object or table row each) when the time is up or on interrupt.
template <typename Search, typename Item>
void Runner::runAnySearch(Search *search, const QString &what, const QStringList &header,
                          QJsonObject (*toJson)(const Item &), QStringList (*toRow)(const Item &))
{
    if (!m_inv.targets.isEmpty()) search->setTargets(m_inv.targets);
    if (!m_inv.rangeHosts.isEmpty()) {
        // This computer does not answer its own search.
        const QSet<QString> own = platform::ownIpv4Addresses();
        QStringList hosts = m_inv.rangeHosts;
        hosts.removeIf([&own](const QString &h) { return own.contains(h); });
        if (hosts.isEmpty()) {
            note(what + QStringLiteral(": --to %1 holds only this computer's own address")
                            .arg(m_inv.rangeText));
            finish(kExitUsage);
            return;
        }
        search->setTargets(hosts);
        search->setPace(discovery::kSearchPaceMs);
    }
    if (m_inv.searchPort > 0) search->setTargetPort(m_inv.searchPort);
    if (m_inv.localPort >= 0) search->setLocalPort(m_inv.localPort);
    search->setTimeout(m_inv.timeoutMs);
    connect(search, &Search::note, this, [](const QString &text) { note(text); });
    const auto report = [this, search, what, header, toJson, toRow](int status) {
        if (m_inv.json) {
            QJsonArray a;
            for (const Item &item : search->found())
                a.append(toJson(item));
            print(json(a));
        } else {
            // Names and addresses as the devices sent them, escaped for the terminal; each
            // column as wide as its widest cell, so that an escaped name keeps the next one in
            // line.
            QList<QStringList> rows{header};
            for (const Item &item : search->found()) {
                QStringList cells = toRow(item);
                for (QString &cell : cells)
                    cell = platform::escapedText(cell);
                rows.append(cells);
            }
            QList<qsizetype> widths{17, 18};
            for (const QStringList &cells : std::as_const(rows))
                for (qsizetype i = 0; i < widths.size(); ++i)
                    widths[i] = std::max(widths[i], cells[i].size() + 1);
            for (const QStringList &cells : std::as_const(rows)) {
                QString line;
                for (qsizetype i = 0; i < widths.size(); ++i)
                    line += cells[i].leftJustified(widths[i]);
                print(line + cells.last());
            }
        }
        // So that a user can see why nothing answered: where the search went.
        if (search->found().isEmpty() && status == kExitOk)
            note(what + QStringLiteral(": nothing answered; sent to ") +
                 discovery::describeTargets(search->sentTo()));
        finish(status);
    };
    connect(search, &Search::finished, this, [report] { report(kExitOk); });
    m_onInterrupt = [search, report] {
        search->stop();
        report(kExitFailed);
    };
    if (const platform::SocketError error = search->start(); error.isError()) {
        note(what + QStringLiteral(": ") + error.errorString());
        finish(kExitFailed);
    }
}

void Runner::runSearch()
{
    using discovery::FoundBoard;
    runAnySearch<discovery::BoardSearch, FoundBoard>(
        new discovery::BoardSearch(nullptr, this), QStringLiteral("search"),
        {QStringLiteral("ADDRESS"), QStringLiteral("NAME"), QStringLiteral("VERSION")},
        [](const FoundBoard &b) {
            return QJsonObject{{"address", b.address},
                               {"name", b.name},
                               {"version", b.version ? QJsonValue(*b.version) : QJsonValue()}};
        },
        [](const FoundBoard &b) {
            return QStringList{b.address, b.name, b.versionText()};
        });
}

void Runner::runIoSearch()
{
    using wifiio::FoundModule;
    runAnySearch<wifiio::ModuleSearch, FoundModule>(
        new wifiio::ModuleSearch(nullptr, this), QStringLiteral("io search"),
        {QStringLiteral("ADDRESS"), QStringLiteral("MAC"), QStringLiteral("NAME")},
        [](const FoundModule &m) {
            return QJsonObject{{"address", m.address}, {"mac", m.mac}, {"name", m.name}};
        },
        [](const FoundModule &m) {
            return QStringList{m.address, m.mac, m.name};
        });
}

void Runner::runBoards()
{
    // Every board at once, each within the time-out.
    const QDeadlineTimer deadline(m_inv.timeoutMs, Qt::PreciseTimer);
    struct Job {
        Endpoint ep;
        boardlink::BoardSession *session;
        boardlink::BoardOperation *op;
    };
    auto jobs = std::make_shared<QList<Job>>();
    for (const Endpoint &ep : std::as_const(m_inv.endpoints)) {
        auto *session = new boardlink::BoardSession(nullptr, this);
        session->setPollInterval(0);
        session->setEndpoint(ep.host, ep.port);
        auto *op = new boardlink::BoardOperation(session, boardRequest(m_inv), m_inv.timeoutMs,
                                                 deadline, this);
        jobs->append({ep, session, op});
    }
    const auto allDone = [this, jobs] {
        for (const Job &j : *jobs)
            if (!j.op->isFinished()) return;
        int status = kExitOk;
        QJsonArray array;
        QStringList rows;
        for (const Job &j : *jobs) {
            const platform::OperationResult &r = j.op->result();
            status = std::max(status, statusFor(r));
            if (!r.ok()) {
                fail(j.ep.text(), r.message);
                // In an array, so that a script sees which board failed; one board's failure
                // leaves the output empty, as every failing command does.
                array.append(
                    QJsonObject{{"address", j.ep.host}, {"port", j.ep.port}, {"error", r.message}});
                continue;
            }
            array.append(boardJson(j.ep, j.session->state()));
            rows.append(boardRow(j.ep, j.session->state()));
        }
        if (m_inv.json && jobs->size() > 1) print(json(array));
        if (m_inv.json && jobs->size() == 1 && status == kExitOk) print(json(array.first()));
        if (!m_inv.json && !rows.isEmpty()) print(boardHeader() + u'\n' + rows.join(u'\n'));
        finish(status);
    };
    for (const Job &j : std::as_const(*jobs)) {
        connect(j.op, &boardlink::BoardOperation::finished, this, allDone);
        j.op->start();
    }
    m_onInterrupt = [jobs] {
        for (const Job &j : *jobs)
            j.op->cancel();
    };
}

void Runner::runPulse()
{
    const Endpoint ep = m_inv.endpoints.first();
    // The whole pulse: its time-out for switching on, then MS, then the switch-off.
    const QDeadlineTimer end(qint64(m_inv.timeoutMs) + m_inv.pulseMs, Qt::PreciseTimer);
    auto *session = new boardlink::BoardSession(nullptr, this);
    session->setPollInterval(0);
    session->setEndpoint(ep.host, ep.port);
    auto *on = new boardlink::BoardOperation(
        session, {boardlink::BoardAction::RelayOn, m_inv.number}, m_inv.timeoutMs,
        QDeadlineTimer(m_inv.timeoutMs, Qt::PreciseTimer), this);
    auto *hold = new QTimer(this);
    hold->setSingleShot(true);
    hold->setTimerType(Qt::PreciseTimer);

    const auto switchOff = [this, ep, session, on, end](int statusSoFar) {
        const qint64 least = std::min(m_inv.timeoutMs, kPulseOffMinMs);
        const QDeadlineTimer offEnd =
            end.remainingTime() >= least ? end : QDeadlineTimer(least, Qt::PreciseTimer);
        auto *off =
            new boardlink::BoardOperation(session, {boardlink::BoardAction::RelayOff, m_inv.number},
                                          m_inv.timeoutMs, offEnd, this);
        connect(
            off, &boardlink::BoardOperation::finished, this,
            [this, ep, session, off, statusSoFar](const platform::OperationResult &r) {
                int status = statusSoFar;
                if (!r.ok()) {
                    fail(ep.text(), QStringLiteral("relay %1 may still be on: %2")
                                        .arg(m_inv.number)
                                        .arg(r.message));
                    status = std::max(status, kExitFailed);
                } else if (m_inv.json) {
                    print(json(boardJson(ep, session->state())));
                } else {
                    print(boardHeader() + u'\n' + boardRow(ep, session->state()));
                }
                if (m_interrupted) {
                    if (r.ok())
                        fail(
                            ep.text(),
                            QStringLiteral("pulse interrupted; relay %1 is off").arg(m_inv.number));
                    status = std::max(status, kExitFailed);
                }
                Q_UNUSED(off);
                finish(status);
            });
        off->start();
    };

    connect(on, &boardlink::BoardOperation::finished, this,
            [this, ep, on, hold, switchOff](const platform::OperationResult &r) {
                if (r.ok() && !m_interrupted) {
                    hold->start(m_inv.pulseMs);
                    return;
                }
                if (!r.ok() && r.error != platform::OperationError::Interrupted)
                    fail(ep.text(), r.message);
                // Whatever became of the switch-on, a relay it may have reached is switched off.
                if (on->switched() || m_interrupted) {
                    switchOff(std::max(statusFor(r), r.ok() ? kExitOk : kExitFailed));
                    return;
                }
                finish(statusFor(r));
            });
    connect(hold, &QTimer::timeout, this, [switchOff] { switchOff(kExitOk); });
    m_onInterrupt = [on, hold, switchOff] {
        if (!on->isFinished()) {
            on->cancel(); // its finished() goes on to the switch-off
        } else if (hold->isActive()) {
            hold->stop();
            switchOff(kExitFailed);
        }
        // During the switch-off: it runs to its end.
    };
    on->start();
}

void Runner::runWatch()
{
    const auto event = [this](const Endpoint &ep, const QString &name, const QJsonValue &value,
                              const QString &text) {
        // Local time with its offset from UTC: "2026-05-04T10:00:00.123+02:00".
        const QDateTime now = QDateTime::currentDateTime();
        const QString time = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
        if (m_inv.json)
            print(json(
                QJsonObject{{"time", time}, {"address", ep.host}, {"event", name}, {name, value}}));
        else
            print(QStringLiteral("%1  %2  %3 %4").arg(time, ep.text(), name, text));
    };
    for (const Endpoint &ep : std::as_const(m_inv.endpoints)) {
        auto *session = new boardlink::BoardSession(nullptr, this);
        session->setEndpoint(ep.host, ep.port);
        // A poll frame waits as long for the link as any exchange may take.
        session->setConnectWait(m_inv.timeoutMs);
        auto relays = [event, ep, session] {
            const QList<bool> list = session->state().relayList();
            QStringList words;
            for (bool on : list)
                words.append(onOff(on));
            event(ep, QStringLiteral("relays"), boolArray(list), words.join(u' '));
        };
        connect(session, &boardlink::BoardSession::relaysChanged, this, relays);
        connect(session, &boardlink::BoardSession::relayCountChanged, this, [session, relays] {
            for (const auto &r : session->state().relays)
                if (r) return relays();
        });
        connect(session, &boardlink::BoardSession::voltageChanged, this, [event, ep](int volts) {
            event(ep, QStringLiteral("voltage"), volts, QString::number(volts));
        });
        connect(session, &boardlink::BoardSession::bypassChanged, this,
                [event, ep](bool on) { event(ep, QStringLiteral("bypass"), on, onOff(on)); });
        connect(session, &boardlink::BoardSession::normalChanged, this,
                [event, ep](bool on) { event(ep, QStringLiteral("normal"), on, onOff(on)); });
        connect(session, &boardlink::BoardSession::linkChanged, this, [event, ep](bool up) {
            const QString value = up ? QStringLiteral("up") : QStringLiteral("down");
            event(ep, QStringLiteral("link"), value, value);
        });
        // An unreachable board is retried on every poll; its error is told once, not each time.
        auto lastError = std::make_shared<platform::SocketError>();
        connect(session, &boardlink::BoardSession::errorOccurred, this,
                [ep, lastError](const platform::SocketError &error) {
                    if (std::exchange(*lastError, error) != error)
                        fail(ep.text(), error.errorString());
                });
        connect(session, &boardlink::BoardSession::linkChanged, this, [lastError](bool up) {
            if (up) *lastError = {};
        });
        // The count and the relays at once, then the poll's 0A every second.
        session->startPolling();
        session->pollTick();
        session->pollTick();
    }
    m_onInterrupt = [this] { finish(kExitFailed); };
    // `watch ... | head -2`: a reader that went away is seen on standard output itself (an error
    // or a hang-up on the pipe), so the command ends at once, not at the board's next change.
    auto *reader = new QTimer(this);
    connect(reader, &QTimer::timeout, this, [this] {
        pollfd fd{STDOUT_FILENO, 0, 0};
        if (::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLERR | POLLHUP))) finish(kExitFailed);
    });
    reader->start(kReaderCheckMs);
}

void Runner::runModule()
{
    using wifiio::ModuleAction;
    const Endpoint ep = m_inv.endpoints.first();
    auto *session = new wifiio::ModuleSession(nullptr, this);
    session->setPollInterval(0);
    session->setEndpoint(ep.host, ep.port);
    wifiio::ModuleRequest request{ModuleAction::Read, 0};
    const bool on = m_inv.action == QLatin1String("on");
    if (m_inv.command == Command::IoOut)
        request = {on ? ModuleAction::OutputOn : ModuleAction::OutputOff, m_inv.number};
    if (m_inv.command == Command::IoAll)
        request = {on ? ModuleAction::AllOn : ModuleAction::AllOff, 0};
    auto *op = new wifiio::ModuleOperation(session, request, m_inv.timeoutMs,
                                           QDeadlineTimer(m_inv.timeoutMs, Qt::PreciseTimer), this);
    connect(op, &wifiio::ModuleOperation::finished, this,
            [this, ep, session](const platform::OperationResult &r) {
                if (!r.ok()) {
                    fail(ep.text(), r.message);
                    finish(statusFor(r));
                    return;
                }
                if (m_inv.json)
                    print(json(moduleJson(ep, session->state())));
                else
                    print(moduleHeader() + u'\n' + moduleRow(ep, session->state()));
                finish(kExitOk);
            });
    m_onInterrupt = [op] { op->cancel(); };
    op->start();
}

namespace
{
// Qt's own warnings are not for the people running scripts: the program says in one line what
// failed. QUESSA_CLI_DEBUG=1 lets them through.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg || qEnvironmentVariableIntValue("QUESSA_CLI_DEBUG"))
        writeTo(stderr, message + u'\n');
}
} // namespace

int cliMain(int argc, char **argv)
{
    qInstallMessageHandler(quietMessages);
    // A closed pipe shows as a failed write (EPIPE) that ends the command with status 1, rather
    // than a signal that would kill it halfway through a pulse.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    Invocation inv;
    QString error;
    if (!parseCommandLine(app.arguments().mid(1), &inv, &error)) {
        note(error);
        return kExitUsage;
    }
    if (inv.help) {
        return writeTo(stdout, inv.helpText) ? kExitOk : kExitFailed;
    }
    if (inv.version) {
        return out(versionText()) ? kExitOk : kExitFailed;
    }

    Runner runner(inv);
    // A second signal changes nothing: an interrupted pulse still switches its relay off.
    platform::SignalEvents signalEvents({SIGINT, SIGTERM});
    signalEvents.ignoreAfterwards(); // the exit status is the run's, whatever comes later
    QObject::connect(&signalEvents, &platform::SignalEvents::received, &runner,
                     [&runner] { runner.interrupt(); });
    return runner.exec();
}

} // namespace cli
