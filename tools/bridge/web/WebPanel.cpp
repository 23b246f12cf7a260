// The web panel's devices and commands on the Qt thread.
#include "WebPanel.h"

#include "AuditLog.h"
#include "BridgeConfig.h"
#include "Log.h"
#include "StateDb.h"
#include "TlsIdentity.h"
#include "auth/Authorize.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QPointer>

#include <memory>

namespace web
{
namespace
{

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

core::Command commandOf(const CommandRequest &request)
{
    core::Command command;
    command.device = QString::fromStdString(request.device);
    command.number = request.number;
    switch (request.target) {
    case Target::Relay:
        command.target = core::Target::Relay;
        break;
    case Target::Output:
        command.target = core::Target::Output;
        break;
    case Target::All:
        command.target = core::Target::All;
        break;
    case Target::Bypass:
        command.target = core::Target::Mode;
        break;
    }
    switch (request.body.action) {
    case Action::On:
        command.action = core::Action::On;
        break;
    case Action::Off:
        command.action = core::Action::Off;
        break;
    case Action::Toggle:
        command.action = core::Action::Toggle;
        break;
    case Action::Pulse:
        command.action = core::Action::Pulse;
        command.pulseMs = request.body.pulseMs;
        break;
    }
    command.who.face = QStringLiteral("web");
    command.who.user = QString::fromStdString(request.principal.user);
    command.who.client = QString::fromStdString(request.client);
    return command;
}

QJsonArray flags(const QList<int> &numbers, int count)
{
    QJsonArray a;
    for (int n = 1; n <= count; ++n)
        a.append(numbers.contains(n));
    return a;
}

} // namespace

ReasonAnswer answerFor(core::Reason reason)
{
    using core::Reason;
    switch (reason) {
    case Reason::Confirmed:
        return {200, "confirmed"};
    case Reason::Replaced:
        return {409, "replaced"}; // a newer command for the same target took its place
    case Reason::NotConfirmed:
        return {409, "not_confirmed"}; // the device reports otherwise
    case Reason::Unreachable:
        return {502, "unreachable"};
    case Reason::Timeout:
        return {504, "timeout"};
    case Reason::Locked:
        return {423, "locked"};
    case Reason::NotSupported:
        return {404, "not_supported"};
    case Reason::NoDevice:
        return {404, "no_device"};
    case Reason::Stopping:
        return {503, "stopping"};
    case Reason::Interlocked:
        return {409, "interlocked"}; // another relay of its group did not switch off first
    }
    return {500, "internal"};
}

WebPanel::WebPanel(core::Devices &devices, const QList<bridge::FixedDevice> &config,
                   const bridge::WebSettings &settings, QObject *parent)
    : QObject(parent), m_devices(devices), m_settings(settings),
      m_gate(std::make_shared<auth::Gate>(
          settings.users, auth::steadyNow, bridge::logLine,
          auth::SessionLimits{std::chrono::seconds(settings.sessionIdleSeconds),
                              std::chrono::seconds(settings.sessionLifetimeSeconds)})),
      m_audit(std::make_shared<auth::AuditLog>(bridge::logLine))
{
    setRules(config);
    for (core::Device *device : devices.all())
        watch(device);
    connect(&devices, &core::Devices::added, this, &WebPanel::watch);
}

WebPanel::~WebPanel()
{
    m_server.reset(); // no call from the web thread after this
    m_state.reset();  // the last writes, then the file is closed
}

state::StateDb *WebPanel::stateDb() const
{
    return m_state && m_state->isOpen() ? m_state.get() : nullptr;
}

bool WebPanel::start(QString *error)
{
    ServerOptions options;
    options.address = m_settings.address.toString().toStdString();
    options.port = m_settings.port;
    options.security.gate = m_gate;
    options.security.audit = m_audit;
    QString why;
    if (!m_gate->loadUsers(&why)) {
        *error = QStringLiteral("users: %1").arg(why);
        return false;
    }
    const int accounts = m_gate->users().userCount() + m_gate->users().tokenCount();
    // The config has refused plain HTTP off loopback already; without an account nobody could
    // log in, and an open panel belongs to this machine only.
    if (!m_settings.address.isLoopback() && accounts == 0) {
        *error = QStringLiteral("listen: %1 is not a loopback address and %2 has no account; add "
                                "one with quessa-bridge --add-user NAME --role operator")
                     .arg(m_settings.listen, m_settings.users);
        return false;
    }
    const QString stateDir = m_settings.stateDirectory.isEmpty() ? auth::defaultStateDirectory()
                                                                 : m_settings.stateDirectory;
    // Sessions and the audit outlive a restart in the state database; without it (it cannot be
    // opened, or is damaged: one line says so) they live in memory, and nothing else changes.
    m_state = std::make_unique<state::StateDb>(QDir(stateDir).filePath(state::StateDb::kFileName),
                                               bridge::logLine);
    QString stateLine; // logged once the panel listens
    if (m_state->open()) {
        const int sessions = m_gate->sessions().keepIn(*m_state, auth::steadyNow());
        const int entries = m_audit->keepIn(*m_state);
        stateLine = QStringLiteral("state: %1, %2 sessions and %3 audit entries taken in")
                        .arg(m_state->path())
                        .arg(sessions)
                        .arg(entries);
    }
    if (m_settings.tls) {
        const std::optional<auth::TlsIdentity> identity =
            m_settings.certificate.isEmpty()
                ? auth::ensureSelfSigned(stateDir, auth::localSubjectNames(), &why)
                : auth::loadOwnIdentity(m_settings.certificate, m_settings.key, &why);
        if (!identity) {
            *error = QStringLiteral("tls: %1").arg(why);
            return false;
        }
        if (identity->generated) {
            bridge::logLine(
                QStringLiteral("web: made a certificate and key in %1%2")
                    .arg(stateDir,
                         identity->renewedBecause.isEmpty()
                             ? QString()
                             : QStringLiteral(" (") + identity->renewedBecause + QLatin1Char(')')));
        }
        m_fingerprint = identity->fingerprint;
        options.security.certificatePem = identity->certificatePem.toStdString();
        options.security.keyPem = identity->privateKeyPem.toStdString();
    }
    m_server = std::make_unique<Server>(options, *this);
    std::string failed;
    if (!m_server->start(&failed)) {
        *error = QString::fromStdString(failed);
        m_server.reset();
        return false;
    }
    if (!stateLine.isEmpty()) bridge::logLine(stateLine);
    if (!m_fingerprint.isEmpty())
        bridge::logLine(QStringLiteral("web: certificate SHA-256 %1").arg(m_fingerprint));
    bridge::logLine(accounts > 0 ? QStringLiteral("web: logins on, %1 users and %2 tokens in %3")
                                       .arg(m_gate->users().userCount())
                                       .arg(m_gate->users().tokenCount())
                                       .arg(m_settings.users)
                                 : QStringLiteral("web: no account in %1: open to this machine "
                                                  "only until one is added")
                                       .arg(m_settings.users));
    flush();
    return true;
}

quint16 WebPanel::port() const
{
    return m_server ? m_server->port() : 0;
}

namespace
{

// Where the panel can be reached: the listen address, or for "all addresses" (0.0.0.0, ::)
// one the host really has, a LAN address first, loopback when there is none.
QHostAddress reachableAddress(const QHostAddress &listen)
{
    const bool anyV4 = listen == QHostAddress(QHostAddress::AnyIPv4);
    if (!anyV4 && listen != QHostAddress(QHostAddress::AnyIPv6) &&
        listen != QHostAddress(QHostAddress::Any))
        return listen;
    QHostAddress best;
    const auto rank = [](const QHostAddress &a) {
        if (a.isLoopback()) return 1;
        if (a.isLinkLocal()) return 2; // an IPv6 one needs its interface to be of use
        return a.protocol() == QAbstractSocket::IPv4Protocol ? 4 : 3;
    };
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (anyV4 && a.protocol() != QAbstractSocket::IPv4Protocol) continue;
        if (!a.scopeId().isEmpty()) continue;
        if (best.isNull() || rank(a) > rank(best)) best = a;
    }
    if (!best.isNull()) return best;
    return anyV4 ? QHostAddress(QHostAddress::LocalHost)
                 : QHostAddress(QHostAddress::LocalHostIPv6);
}

} // namespace

QString WebPanel::url() const
{
    const QHostAddress address = reachableAddress(m_settings.address);
    return QStringLiteral("%1://%2:%3/")
        .arg(m_fingerprint.isEmpty() ? u"http" : u"https",
             address.protocol() == QAbstractSocket::IPv6Protocol
                 ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                 : address.toString())
        .arg(port());
}

QJsonObject WebPanel::deviceJson(const core::Device &device) const
{
    QJsonObject o = device.stateJson();
    if (m_annotator) m_annotator(device, o);
    if (device.kind() != core::Kind::Board) return o;
    const RelayRules rules = m_rules.value(device.id());
    const int count = int(o.value(QStringLiteral("relays")).toArray().size());
    o.insert(QStringLiteral("relay_locked"), flags(rules.locked, count));
    o.insert(QStringLiteral("relay_confirm"), flags(rules.confirm, count));
    // What All leaves as it is, so that the page can say so before it asks.
    QJsonArray leaves;
    for (int n : rules.locked)
        if (n <= count) leaves.append(n);
    o.insert(QStringLiteral("all_leaves"), leaves);
    return o;
}

void WebPanel::setRules(const QList<bridge::FixedDevice> &config)
{
    m_rules.clear();
    for (const bridge::FixedDevice &device : config) {
        if (device.kind == bridge::DeviceKind::Board)
            m_rules.insert(device.id, {device.lockedRelays, device.confirmRelays});
    }
    // Every card shows its rules: those that changed go out to the open pages.
    for (core::Device *device : m_devices.all())
        markChanged(device);
}

void WebPanel::watch(core::Device *device)
{
    connect(device, &core::Device::changed, this, [this, device] { markChanged(device); });
    markChanged(device);
}

void WebPanel::markChanged(core::Device *device)
{
    // One reply changes several things in a row: they go out together, once the reply has
    // been taken in, and only when the JSON differs.
    m_changed.insert(device);
    if (std::exchange(m_flushQueued, true)) return;
    QMetaObject::invokeMethod(this, &WebPanel::flush, Qt::QueuedConnection);
}

void WebPanel::flush()
{
    m_flushQueued = false;
    if (!m_server) return; // kept for the start
    // In the order the core has them, so that a new device is listed where it will stay.
    for (core::Device *device : m_devices.all()) {
        if (!m_changed.contains(device)) continue;
        QByteArray json = compact(deviceJson(*device));
        QByteArray &sent = m_sent[device->id()];
        if (json == sent) continue;
        sent = json;
        m_server->setDevice(device->id().toStdString(), json.toStdString());
    }
    m_changed.clear();
}

void WebPanel::command(CommandRequest request, Reply reply)
{
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)] { run(request, reply); },
        Qt::QueuedConnection);
}

void WebPanel::audit(AuditQuery query, Reply reply)
{
    static_assert(kAuditPageMax <= auth::AuditLog::kPageMax);
    QMetaObject::invokeMethod(
        this,
        [this, query, reply = std::move(reply)] {
            if (m_state) m_state->flush(); // what was recorded so far is on the page
            const auth::AuditPage page = m_audit->page(
                query.before ? std::optional<qint64>(*query.before) : std::nullopt, query.limit);
            reply({200, auth::AuditLog::toJson(page).toStdString(), {}});
        },
        Qt::QueuedConnection);
}

void WebPanel::automation(AutomationRequest request, Reply reply)
{
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)] {
            if (m_automation) return m_automation(request, reply);
            reply({404, errorJson("There is nothing at this address."), {}});
        },
        Qt::QueuedConnection);
}

void WebPanel::run(const CommandRequest &request, const Reply &reply)
{
    const core::Command command = commandOf(request);
    core::Device *device = m_devices.device(command.device);
    if (!device)
        return finish(request, reply,
                      {core::Reason::NoDevice, QStringLiteral("there is no device with this ID")},
                      nullptr);
    const QPointer<WebPanel> self(this);
    const QPointer<core::Device> target(device);
    auto done = [self, target, request, reply](const core::Result &result) {
        if (!self) return; // the service stops
        self->finish(request, reply, result, target);
    };
    // Locked relays are switched from elsewhere only; All switches the others.
    QList<int> locked;
    if (device->kind() == core::Kind::Board) {
        const int count = device->capabilities().relays;
        for (int n : m_rules.value(command.device).locked)
            if (n <= count) locked.append(n);
    }
    if (command.target == core::Target::Relay && locked.contains(command.number)) {
        return done({core::Reason::Locked,
                     QStringLiteral("relay %1 is locked: the panel does not switch it")
                         .arg(command.number)});
    }
    // The bypass hands every relay to the board's own inputs, the locked ones too.
    if (command.target == core::Target::Mode && !locked.isEmpty()) {
        return done({core::Reason::Locked,
                     QStringLiteral("relay %1 is locked: the bypass would hand it to the board")
                         .arg(locked.first())});
    }
    if (command.target == core::Target::All && !locked.isEmpty())
        return allButLocked(command, locked, done);
    m_devices.submit(command, done);
}

void WebPanel::allButLocked(const core::Command &all, const QList<int> &locked,
                            const core::Device::Done &done)
{
    // The board's all-frame would move the locked relays too: each other relay on its own.
    struct Pending {
        int left = 0;
        core::Result first; // the first that did not end as confirmed, else confirmed
    };
    auto pending = std::make_shared<Pending>();
    const int count = m_devices.device(all.device)->capabilities().relays;
    QList<core::Command> each;
    for (int n = 1; n <= count; ++n) {
        if (locked.contains(n)) continue;
        core::Command one = all;
        one.target = core::Target::Relay;
        one.number = n;
        each.append(one);
    }
    pending->left = int(each.size());
    pending->first = {core::Reason::Confirmed, QStringLiteral("confirmed")};
    if (each.isEmpty()) return done(pending->first);
    for (const core::Command &one : std::as_const(each)) {
        m_devices.submit(one, [pending, done, n = one.number](const core::Result &result) {
            if (!result.ok() && pending->first.ok())
                pending->first = {result.reason,
                                  QStringLiteral("relay %1: %2").arg(n).arg(result.text),
                                  result.switched};
            if (--pending->left == 0) done(pending->first);
        });
    }
}

void WebPanel::finish(const CommandRequest &request, const Reply &reply, const core::Result &result,
                      const core::Device *device)
{
    const ReasonAnswer answer = answerFor(result.reason);
    const QString text = result.ok() ? QStringLiteral("confirmed") : result.text;
    m_audit->record(
        {QDateTime::currentDateTimeUtc(),
         QStringLiteral("%1 (%2)").arg(QString::fromStdString(request.principal.user),
                                       QLatin1String(roleName(request.principal.role))),
         QString::fromStdString(request.client), QString::fromStdString(request.device),
         QString::fromStdString(commandText(request.target, request.number, request.body)),
         QStringLiteral("%1 %2").arg(answer.status).arg(text)});
    if (answer.status == 200 && device)
        return reply({answer.status, compact(deviceJson(*device)).toStdString(), {}});
    QString sentence = text;
    if (!sentence.isEmpty()) sentence[0] = sentence[0].toUpper();
    if (!sentence.endsWith(QLatin1Char('.'))) sentence += QLatin1Char('.');
    reply({answer.status, errorJson(sentence.toStdString(), answer.code), {}});
}

} // namespace web
