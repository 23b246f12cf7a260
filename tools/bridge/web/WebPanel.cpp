// The web panel's devices and commands on the Qt thread.
#include "WebPanel.h"

#include "AuditLog.h"
#include "BridgeConfig.h"
#include "Log.h"
#include "StateDb.h"
#include "TlsIdentity.h"
#include "UserAdmin.h"
#include "auth/Authorize.h"
#include "panel/PanelSettings.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QPointer>
#include <QThreadPool>

#include <memory>

namespace web
{
namespace
{

// Gives the object as one line of JSON. QJsonObject keeps its keys sorted, so equal objects give
// equal bytes, and flush() relies on that when it compares a device's JSON with what it sent last.
QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Turns the web's command into the core's. Bypass is called Mode there; the other names match.
// Neither switch has a default, so a compiler that warns about unhandled enumerators points here
// when Target or Action grows.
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
        // Only a pulse carries a length; for the other actions the core command keeps its own
        // default.
        command.pulseMs = request.body.pulseMs;
        break;
    }
    // The sender travels inside the command, so whatever listens to the core's signals, such as
    // the history, can tell a command of the web from one of another face.
    command.who.face = QStringLiteral("web");
    command.who.user = QString::fromStdString(request.principal.user);
    command.who.client = QString::fromStdString(request.client);
    return command;
}

// Relay numbers start at 1 and array places at 0, so place n - 1 speaks for relay n: numbers {2}
// with a count of 3 gives [false, true, false]. Numbers above the count leave no trace.
QJsonArray flags(const QList<int> &numbers, int count)
{
    QJsonArray a;
    for (int n = 1; n <= count; ++n)
        a.append(numbers.contains(n));
    return a;
}

} // namespace

// Maps the core's reason to the HTTP status and the short code a program can test. Only Confirmed
// gives 200, and finish() uses that status to choose between the device's JSON and an error.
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
    // Reached only by a value outside the cases above. It stands after the switch instead of in a
    // default, so that a new Reason can still raise a compiler warning.
    return {500, "internal"};
}

// Works before any server exists: the changes that setRules() and watch() mark here stay in
// m_changed until start() flushes them. The gate and the audit are shared pointers because the
// server's options and the account task in users() hold them too.
WebPanel::WebPanel(core::Devices &devices, const QList<bridge::FixedDevice> &config,
                   const bridge::WebSettings &settings, QObject *parent)
    : QObject(parent), m_devices(devices), m_settings(settings),
      m_gate(std::make_shared<auth::Gate>(
          settings.users, auth::steadyNow, bridge::logLine,
          auth::SessionLimits{std::chrono::seconds(settings.sessionIdleSeconds),
                              std::chrono::seconds(settings.sessionLifetimeSeconds)})),
      m_audit(std::make_shared<auth::AuditLog>(bridge::logLine)),
      m_history(std::make_unique<panel::History>(&QDateTime::currentMSecsSinceEpoch,
                                                 settings.historyDays))
{
    // The page's settings are still in the database at this point, so this applies the config
    // file's rules. start() calls it again once the store has been read.
    setRules(config);
    for (core::Device *device : devices.all())
        watch(device);
    // Devices present now were watched in the loop above, later ones come through this signal.
    connect(&devices, &core::Devices::added, this, &WebPanel::watch);
    // Who asked for each change, whatever face it came from.
    connect(&devices, &core::Devices::given, m_history.get(), &panel::History::noteCommand);
    connect(&devices, &core::Devices::ended, m_history.get(), &panel::History::noteEnded);
    connect(&m_voltageTimer, &QTimer::timeout, m_history.get(), &panel::History::sampleVoltage);
    m_voltageTimer.start(std::chrono::milliseconds(panel::History::kMinuteMs));
}

WebPanel::~WebPanel()
{
    m_server.reset(); // no call from the web thread after this
    m_state.reset();  // the last writes, then the file is closed
}

// Null until start() has run, and also when the database could not be opened: the object then
// exists but is not open. Callers must expect null.
state::StateDb *WebPanel::stateDb() const
{
    return m_state && m_state->isOpen() ? m_state.get() : nullptr;
}

// Brings the panel up in an order that matters: accounts, then stored state, then the certificate,
// then the server, and last the first layout and device states. On failure it returns false with
// the sentence in *error. It returns true only when the server listens.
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
    // Tokens count as accounts too: with no user but one token the sum is 1, and the check below
    // lets a LAN address through.
    const int accounts = m_gate->users().userCount() + m_gate->users().tokenCount();
    // The config has refused plain HTTP off loopback already; without an account nobody could
    // log in, and an open panel belongs to this machine only.
    if (!m_settings.address.isLoopback() && accounts == 0) {
        *error = QStringLiteral("listen: %1 is not a loopback address and %2 has no account; add "
                                "one with quessa-bridge --add-user NAME --role operator")
                     .arg(m_settings.listen, m_settings.users);
        return false;
    }
    // This directory serves twice: for the state database and, when no certificate is configured,
    // for the one the panel makes itself.
    const QString stateDir = m_settings.stateDirectory.isEmpty() ? auth::defaultStateDirectory()
                                                                 : m_settings.stateDirectory;
    // Sessions and the audit outlive a restart in the state database; without it (it cannot be
    // opened, or is damaged: one line says so) they live in memory, and nothing else changes.
    m_state = std::make_unique<state::StateDb>(QDir(stateDir).filePath(state::StateDb::kFileName),
                                               bridge::logLine);
    QString stateLine; // logged once the panel listens
    QString panelLine;
    // Each store takes what the database holds and returns how much that was, for the log. If
    // opening fails, both lines stay empty and are skipped below, and the start goes on.
    if (m_state->open()) {
        const int sessions = m_gate->sessions().keepIn(*m_state, auth::steadyNow());
        const int entries = m_audit->keepIn(*m_state);
        const int set = m_store.keepIn(*m_state);
        const int changes = m_history->keepIn(*m_state);
        stateLine = QStringLiteral("state: %1, %2 sessions and %3 audit entries taken in")
                        .arg(m_state->path())
                        .arg(sessions)
                        .arg(entries);
        panelLine = QStringLiteral("panel: the page's settings of %1 devices and the last changes "
                                   "of %2 relays taken in; history kept %3 days")
                        .arg(set)
                        .arg(changes)
                        .arg(m_history->keepDays());
        setRules(m_config); // what the page set wins over the config file
    }
    if (m_settings.tls) {
        // Without a configured certificate one is made or reused in the state directory, otherwise
        // the configured pair is loaded. Either way an empty result means failure, with the cause
        // in why.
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
        // Also the mark that TLS is on: url() chooses https by this string not being empty, so it
        // must stay empty for plain HTTP.
        m_fingerprint = identity->fingerprint;
        options.security.certificatePem = identity->certificatePem.toStdString();
        options.security.keyPem = identity->privateKeyPem.toStdString();
    }
    m_server = std::make_unique<Server>(options, *this);
    std::string failed;
    if (!m_server->start(&failed)) {
        *error = QString::fromStdString(failed);
        // Without a server port() gives 0 and flush() keeps its changes, so a failed start must
        // not leave the object behind.
        m_server.reset();
        return false;
    }
    m_server->setLayout(compact(m_store.layout()).toStdString());
    if (!stateLine.isEmpty()) bridge::logLine(stateLine);
    if (!panelLine.isEmpty()) bridge::logLine(panelLine);
    if (!m_fingerprint.isEmpty())
        bridge::logLine(QStringLiteral("web: certificate SHA-256 %1").arg(m_fingerprint));
    bridge::logLine(accounts > 0 ? QStringLiteral("web: logins on, %1 users and %2 tokens in %3")
                                       .arg(m_gate->users().userCount())
                                       .arg(m_gate->users().tokenCount())
                                       .arg(m_settings.users)
                                 : QStringLiteral("web: no account in %1: open to this machine "
                                                  "only until one is added")
                                       .arg(m_settings.users));
    // Called directly instead of queued, so the devices marked since the constructor reach the
    // server before start() returns. A flush still waiting in the event loop then finds nothing
    // left to do.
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
    // Any other listen address is returned as it is. Of the three "all addresses" forms only the
    // IPv4 one limits the search below to IPv4, since the panel would not answer on an IPv6
    // address then.
    const bool anyV4 = listen == QHostAddress(QHostAddress::AnyIPv4);
    if (!anyV4 && listen != QHostAddress(QHostAddress::AnyIPv6) &&
        listen != QHostAddress(QHostAddress::Any))
        return listen;
    QHostAddress best;
    // A higher rank is better: IPv4 gives 4, other IPv6 3, link-local 2, loopback 1. A host with
    // loopback, a link-local and a LAN IPv4 address has ranks 1, 2 and 4, and the LAN one wins.
    const auto rank = [](const QHostAddress &a) {
        if (a.isLoopback()) return 1;
        if (a.isLinkLocal()) return 2; // an IPv6 one needs its interface to be of use
        return a.protocol() == QAbstractSocket::IPv4Protocol ? 4 : 3;
    };
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (anyV4 && a.protocol() != QAbstractSocket::IPv4Protocol) continue;
        if (!a.scopeId().isEmpty()) continue;
        // The strict comparison keeps the first of equally ranked addresses, in the order the
        // system lists them.
        if (best.isNull() || rank(a) > rank(best)) best = a;
    }
    if (!best.isNull()) return best;
    return anyV4 ? QHostAddress(QHostAddress::LocalHost)
                 : QHostAddress(QHostAddress::LocalHostIPv6);
}

} // namespace

// An IPv6 address is put in brackets, as in [::1]:8080, because its own colons could not be told
// from the one before the port. Before the server runs the port reads 0.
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
    return deviceJson(device, device.stateJson());
}

// Adds the panel's own knowledge to a state already read. flush() passes in the same state it
// showed the history, so both speak of one moment. The object is taken by value and is the one
// returned.
QJsonObject WebPanel::deviceJson(const core::Device &device, QJsonObject o) const
{
    const QString &id = device.id();
    // Runs first, so a key inserted below wins over one of the same name from the annotator.
    if (m_annotator) m_annotator(device, o);
    const panel::DeviceSettings page = m_store.settings(id);
    // What the page set, so that its form can tell it from the config file's.
    if (!page.isEmpty()) o.insert(QStringLiteral("page_settings"), panel::settingsJson(page));
    // A device the search found is waiting to be adopted until the page gives it a name.
    const bool found = !configOf(id);
    o.insert(QStringLiteral("found"), found);
    // The key exists only for found devices. One with a section in the config file has "found":
    // false and no "adopted" at all.
    if (found) o.insert(QStringLiteral("adopted"), page.name.has_value());
    // Anything but a board ends here with its output changes; the relay keys below belong to
    // boards only.
    if (device.kind() != core::Kind::Board) {
        o.insert(QStringLiteral("output_changes"),
                 m_history->lastChanges(id, QStringLiteral("output"),
                                        int(o.value(QStringLiteral("outputs")).toArray().size())));
        return o;
    }
    // An ID without rules gives empty lists. The count comes from the state's own relay array, so
    // the arrays below always have the length of the one the page draws.
    const RelayRules rules = m_rules.value(id);
    const int count = int(o.value(QStringLiteral("relays")).toArray().size());
    o.insert(QStringLiteral("relay_locked"), flags(rules.locked, count));
    o.insert(QStringLiteral("relay_confirm"), flags(rules.confirm, count));
    // What All leaves as it is, so that the page can say so before it asks.
    QJsonArray leaves;
    // A rule can name a relay the board does not have: locked {2, 9} on a board with 8 relays
    // gives [2].
    for (int n : rules.locked)
        if (n <= count) leaves.append(n);
    o.insert(QStringLiteral("all_leaves"), leaves);
    // A relay's pulse and auto-off times, 0 for none.
    const panel::Effective e = m_effective.value(id);
    QJsonArray pulse, maxOn;
    for (int n = 1; n <= count; ++n) {
        pulse.append(e.pulseMs.value(n));
        maxOn.append(e.maxOnMs.value(n));
    }
    o.insert(QStringLiteral("relay_pulse_ms"), pulse);
    o.insert(QStringLiteral("relay_max_on_ms"), maxOn);
    o.insert(QStringLiteral("relay_changes"),
             m_history->lastChanges(id, QStringLiteral("relay"), count));
    return o;
}

// Null means that the device is not in the config file, which is how the rest of the panel
// recognises a found one. The pointer leads into m_config and is good only until setRules()
// replaces that list, so use it at once and do not keep it.
const bridge::FixedDevice *WebPanel::configOf(const QString &id) const
{
    const auto config = std::find_if(m_config.begin(), m_config.end(),
                                     [&id](const bridge::FixedDevice &d) { return d.id == id; });
    return config == m_config.end() ? nullptr : &*config;
}

panel::Effective WebPanel::effectiveSettings(const QString &id) const
{
    return panel::effective(configOf(id), m_store.settings(id));
}

// Works out a device's settings anew from config and page, keeps them for run() and deviceJson(),
// and passes names on when needed. Call it after the store has changed, since it reads from there.
// The ID need not belong to a live device.
void WebPanel::applySettings(const QString &id, bool namesAnyway)
{
    const panel::Effective e = effectiveSettings(id);
    m_rules.insert(id, {e.locked, e.confirm});
    // Read before the insert below overwrites it. For an ID seen for the first time it is a
    // default value, so any name it has counts as a rename.
    const panel::Effective before = m_effective.value(id);
    m_effective.insert(id, e);
    const bool renamed = before.name != e.name || before.relayNames != e.relayNames ||
                         before.outputNames != e.outputNames || before.inputNames != e.inputNames;
    // A device the page never named keeps what the config gave its node.
    const bool named = !m_store.settings(id).isEmpty();
    // Comes down to: names changed, or the caller insists and the page has settings for the
    // device. After a reload with the same names, a device the page never touched is therefore
    // left alone. Without a live device there is nothing to name yet.
    if (m_namesHook && m_devices.device(id) && (renamed || namesAnyway) && (named || renamed))
        m_namesHook(id, e);
    if (core::Device *device = m_devices.device(id)) markChanged(device);
}

// Takes over a config, at the start and on a reload, and applies settings to every ID from three
// sources: the config, the live devices and the page's store. A live device whose section has gone
// is thus worked out again without it.
void WebPanel::setRules(const QList<bridge::FixedDevice> &config)
{
    // start() passes m_config itself, which makes this a self-assignment. QList takes that
    // unharmed, but clearing m_config first would empty the argument too.
    m_config = config;
    // m_effective is not cleared along with the rules: applySettings() needs the old values there
    // to see which names have changed.
    m_rules.clear();
    QSet<QString> ids;
    for (const bridge::FixedDevice &device : config)
        ids.insert(device.id);
    for (core::Device *device : m_devices.all())
        ids.insert(device->id());
    for (auto it = m_store.allSettings().cbegin(); it != m_store.allSettings().cend(); ++it)
        ids.insert(it.key());
    // A reload gave the nodes the config's names: the page's go back on top.
    for (const QString &id : std::as_const(ids))
        applySettings(id, true);
    // Every card shows its rules: those that changed go out to the open pages.
    for (core::Device *device : m_devices.all())
        markChanged(device);
}

void WebPanel::watch(core::Device *device)
{
    // With this panel as context, Qt drops the connection when either the device or the panel is
    // destroyed, so the captured pointers are not used after that.
    connect(device, &core::Device::changed, this, [this, device] { markChanged(device); });
    // A found device the page named before gets its names at once.
    if (!m_store.settings(device->id()).isEmpty()) applySettings(device->id(), true);
    markChanged(device);
}

void WebPanel::markChanged(core::Device *device)
{
    // One reply changes several things in a row: they go out together, once the reply has
    // been taken in, and only when the JSON differs.
    m_changed.insert(device);
    // The exchange returns the old flag: true means a flush is already waiting and will take this
    // device along. Five changes in a row thus queue one call.
    if (std::exchange(m_flushQueued, true)) return;
    QMetaObject::invokeMethod(this, &WebPanel::flush, Qt::QueuedConnection);
}

// Sends what has changed to the server. It walks the core's list and uses m_changed only to look
// pointers up, so the pointer of a device that has gone is never followed.
void WebPanel::flush()
{
    m_flushQueued = false;
    // Leaves before the clear at the end, so that nothing marked before the server exists is lost.
    if (!m_server) return; // kept for the start
    // In the order the core has them, so that a new device is listed where it will stay.
    for (core::Device *device : m_devices.all()) {
        if (!m_changed.contains(device)) continue;
        const QJsonObject state = device->stateJson();
        // Must come before deviceJson(), which reads the last changes from this same history. It
        // also runs when the JSON turns out equal and nothing is sent.
        m_history->observe(device->id(), state);
        QByteArray json = compact(deviceJson(*device, state));
        // The first time this creates an empty entry, which no JSON equals, so a new device always
        // goes out.
        QByteArray &sent = m_sent[device->id()];
        if (json == sent) continue;
        sent = json;
        m_server->setDevice(device->id().toStdString(), json.toStdString());
    }
    m_changed.clear();
}

// Moves the request to the Qt thread, where the devices live, and returns at once. The lambda owns
// request and reply because the caller's are gone by the time it runs. The panel is its context:
// if that is destroyed first, Qt discards the call.
void WebPanel::command(CommandRequest request, Reply reply)
{
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)] { run(request, reply); },
        Qt::QueuedConnection);
}

void WebPanel::audit(AuditQuery query, Reply reply)
{
    // Keeps the largest page the web accepts within what the log hands out; raising the web's
    // limit alone stops the build.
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
            // The hook takes over the reply and has to answer it. With no hook set the address
            // does not exist as far as the client can tell.
            if (m_automation) return m_automation(request, reply);
            reply({404, errorJson("There is nothing at this address."), {}});
        },
        Qt::QueuedConnection);
}

// Checks a command against the locks and hands it to the core. Every way out goes through
// finish(), so refusals are in the audit as well as switched relays.
void WebPanel::run(const CommandRequest &request, const Reply &reply)
{
    const core::Command command = commandOf(request);
    core::Device *device = m_devices.device(command.device);
    if (!device)
        return finish(request, reply,
                      {core::Reason::NoDevice, QStringLiteral("there is no device with this ID")},
                      nullptr);
    // The core may report long after this function has returned. QPointer turns null when its
    // object is destroyed, so the callback can tell, where a plain pointer would dangle.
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
        // Only locks on relays the board really has count: rules for 3 and 12 on a board with 8
        // relays leave {3}. Otherwise a lock on a missing relay would block the bypass and split
        // All for nothing.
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
    // Without a lock All goes to the core as one command; with one it is split up.
    if (command.target == core::Target::All && !locked.isEmpty())
        return allButLocked(command, locked, done);
    m_devices.submit(command, done);
}

// Switches the unlocked relays one by one and answers once for all of them. The device must exist,
// which run() has checked. With 8 relays and relay 3 locked, 7 commands go out.
void WebPanel::allButLocked(const core::Command &all, const QList<int> &locked,
                            const core::Device::Done &done)
{
    // The board's all-frame would move the locked relays too: each other relay on its own.
    struct Pending {
        int left = 0;
        core::Result first; // the first that did not end as confirmed, else confirmed
    };
    // Shared by all callbacks, which may run after this function has ended; the last one to go
    // frees it.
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
    // The full count is set before the first submit. Counting up along the way could reach 0 too
    // early if a command ended at once, and done would be called more than once.
    pending->left = int(each.size());
    pending->first = {core::Reason::Confirmed, QStringLiteral("confirmed")};
    // With every relay locked nothing is sent, so no callback would ever come: the answer has to
    // be given here.
    if (each.isEmpty()) return done(pending->first);
    for (const core::Command &one : std::as_const(each)) {
        m_devices.submit(one, [pending, done, n = one.number](const core::Result &result) {
            // Keeps the failure that arrives first, not the one with the lowest number. If relay 5
            // times out and relay 2 fails after it, the answer speaks of relay 5 and has its
            // status. The other relays are still switched.
            if (!result.ok() && pending->first.ok())
                pending->first = {result.reason,
                                  QStringLiteral("relay %1: %2").arg(n).arg(result.text),
                                  result.switched};
            if (--pending->left == 0) done(pending->first);
        });
    }
}

// Writes a command's audit entry and answers it. The entry comes first and holds status and text
// together, such as "200 confirmed" or "423 relay 3 is locked: ...".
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
    // Makes a sentence of the core's text: "relay 3 is locked" becomes "Relay 3 is locked." The
    // check is needed because an empty string has no first character to change.
    if (!sentence.isEmpty()) sentence[0] = sentence[0].toUpper();
    if (!sentence.endsWith(QLatin1Char('.'))) sentence += QLatin1Char('.');
    reply({answer.status, errorJson(sentence.toStdString(), answer.code), {}});
}

} // namespace web

namespace web
{

void WebPanel::panel(PanelRequest request, Reply reply)
{
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)] {
            runPanel(request, reply);
        },
        Qt::QueuedConnection);
}

// Looks only at the kind of route, not at the role. Most kinds are answered on the spot; users()
// is given the reply itself because it may answer later, from another thread.
void WebPanel::runPanel(const PanelRequest &request, const Reply &reply)
{
    switch (request.route.kind) {
    case RouteKind::Settings:
    case RouteKind::DeviceSettings:
        return reply(settingsAnswer(request));
    case RouteKind::Layout:
        return reply(layoutAnswer(request));
    case RouteKind::History:
        return reply(historyAnswer(request));
    case RouteKind::Sessions:
        return reply(sessionsAnswer());
    case RouteKind::Users:
        return users(request, reply);
    case RouteKind::Adopt:
        return reply(adoptAnswer(request));
    default:
        return reply({404, errorJson("There is nothing at this address."), {}});
    }
}

namespace
{

// Nothing for an empty body, broken JSON, or JSON that is not an object, such as a list; "{}" is
// an empty object and passes.
std::optional<QJsonObject> bodyObject(const std::string &body)
{
    QJsonParseError error;
    // fromRawData() does not copy, so the body has to stay alive and unchanged while it is parsed.
    // The resulting document no longer needs it.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(body.data(), qsizetype(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

Answer badRequest(const QString &sentence)
{
    return {400, errorJson(sentence.toStdString(), "bad_request"), {}};
}

} // namespace

// The audit entry for a change made through panel(). The caller writes the result text itself,
// status included, as in "200 set".
void WebPanel::audit(const PanelRequest &request, const QString &device, const QString &what,
                     const QString &result)
{
    m_audit->record({QDateTime::currentDateTimeUtc(),
                     QStringLiteral("%1 (%2)").arg(QString::fromStdString(request.principal.user),
                                                   QLatin1String(roleName(request.principal.role))),
                     QString::fromStdString(request.client), device, what, result});
}

// Without a change it lists the stored settings by device ID. A change needs a live device,
// because its kind decides how the body is parsed.
Answer WebPanel::settingsAnswer(const PanelRequest &request)
{
    if (!request.change) {
        QJsonObject all;
        for (auto it = m_store.allSettings().cbegin(); it != m_store.allSettings().cend(); ++it)
            all.insert(it.key(), panel::settingsJson(*it));
        return {200, compact(all).toStdString(), {}};
    }
    const QString id = QString::fromStdString(request.route.device);
    core::Device *device = m_devices.device(id);
    if (!device) return {404, errorJson("There is no device with this ID.", "no_device"), {}};
    const std::optional<QJsonObject> body = bodyObject(request.body);
    if (!body) return badRequest(QStringLiteral("The body is not a JSON object."));
    const panel::SettingsResult parsed = panel::parseSettings(
        *body, device->kind() == core::Kind::Board ? bridge::DeviceKind::Board
                                                   : bridge::DeviceKind::Module);
    if (!parsed.settings) return badRequest(parsed.error);
    m_store.setSettings(id, *parsed.settings);
    // Has to follow setSettings(), since it reads the store. It also marks the device, so the open
    // pages hear of the change through flush(), while the caller gets the new JSON in the answer
    // below.
    applySettings(id, true);
    audit(request, id, QStringLiteral("settings %1").arg(QString::fromUtf8(compact(*body))),
          QStringLiteral("200 set"));
    return {200, compact(deviceJson(*device)).toStdString(), {}};
}

// Names a found device and may put it in a group. It refuses, in this order, an unknown ID, a
// device from the config file, and one that has a name already, so a device can be adopted once
// only.
Answer WebPanel::adoptAnswer(const PanelRequest &request)
{
    const QString id = QString::fromStdString(request.route.device);
    core::Device *device = m_devices.device(id);
    if (!device) return {404, errorJson("There is no device with this ID.", "no_device"), {}};
    if (configOf(id))
        return {409,
                errorJson("The device has a section in the config file: it is not one to adopt.",
                          "not_found_device"),
                {}};
    // Starts from what the page has stored for the device, so that adopting it changes the name
    // and keeps the rest.
    panel::DeviceSettings settings = m_store.settings(id);
    if (settings.name)
        return {
            409,
            errorJson(QStringLiteral("The device was adopted as \"%1\"; its settings rename it.")
                          .arg(*settings.name)
                          .toStdString(),
                      "adopted"),
            {}};
    const std::optional<QJsonObject> body = bodyObject(request.body);
    if (!body) return badRequest(QStringLiteral("The body is not a JSON object."));
    const panel::AdoptionResult parsed = panel::parseAdoption(*body);
    if (!parsed.adoption) return badRequest(parsed.error);
    const panel::Adoption &adoption = *parsed.adoption;
    // Checked before anything is kept: the device is named and grouped, or neither.
    std::optional<QJsonObject> layout;
    if (!adoption.group.isEmpty()) {
        const bool board = device->kind() == core::Kind::Board;
        const int count = board ? device->capabilities().relays : panel::kModuleOutputs;
        QStringList items;
        // One layout item for each relay or output: a board "hall" with 8 relays gives
        // "hall:relay:1" to "hall:relay:8". A module has a fixed number of outputs, a board says
        // how many relays it has.
        for (int n = 1; n <= count; ++n)
            items.append(QStringLiteral("%1:%2:%3").arg(id, board ? u"relay" : u"output").arg(n));
        const panel::LayoutResult grouped =
            panel::withAdopted(m_store.layout(), adoption.group, items);
        if (!grouped.layout) return {409, errorJson(grouped.error.toStdString(), "refused"), {}};
        layout = grouped.layout;
    }
    settings.name = adoption.name;
    m_store.setSettings(id, settings);
    applySettings(id, true);
    if (layout) {
        m_store.setLayout(*layout);
        if (m_server) m_server->setLayout(compact(*layout).toStdString());
    }
    audit(request, id,
          adoption.group.isEmpty()
              ? QStringLiteral("adopt as \"%1\"").arg(adoption.name)
              : QStringLiteral("adopt as \"%1\" into \"%2\"").arg(adoption.name, adoption.group),
          QStringLiteral("200 adopted"));
    return {200, compact(deviceJson(*device)).toStdString(), {}};
}

// Reads or sets the groups. A new layout is stored, given to the server and returned, the last two
// as the same text.
Answer WebPanel::layoutAnswer(const PanelRequest &request)
{
    if (!request.change) return {200, compact(m_store.layout()).toStdString(), {}};
    const std::optional<QJsonObject> body = bodyObject(request.body);
    if (!body) return badRequest(QStringLiteral("The body is not a JSON object."));
    const panel::LayoutResult parsed = panel::parseLayout(*body);
    if (!parsed.layout) return badRequest(parsed.error);
    m_store.setLayout(*parsed.layout);
    const std::string json = compact(*parsed.layout).toStdString();
    if (m_server) m_server->setLayout(json);
    audit(request, QString(),
          QStringLiteral("layout: %1 groups").arg(parsed.layout->value(u"groups").toArray().size()),
          QStringLiteral("200 set"));
    return {200, json, {}};
}

// The device is not looked up among the live ones, so the history of one that is away can still be
// asked for.
Answer WebPanel::historyAnswer(const PanelRequest &request) const
{
    const std::optional<std::string> device = queryDevice(request.target, "device");
    if (!device) return badRequest(QStringLiteral("Name the device: ?device=ID."));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 to = queryNumber(request.target, "to").value_or(now);
    // Without "from" the answer covers the 24 hours (86,400,000 ms) before "to", and without both
    // the last 24 hours. A number that queryNumber() cannot read counts as missing.
    const qint64 from = queryNumber(request.target, "from").value_or(to - 24LL * 3600 * 1000);
    // Both numbers from the query lie between 0 and 2^53, so the subtraction cannot overflow. An
    // empty span, with "from" equal to "to", is refused too.
    if (from >= to || to - from > panel::History::kLongestQueryMs)
        return badRequest(QStringLiteral("\"from\" comes before \"to\", at most 31 days before."));
    return {200,
            compact(m_history->query(QString::fromStdString(*device), from, to)).toStdString(),
            {}};
}

Answer WebPanel::sessionsAnswer() const
{
    QJsonArray list;
    for (const auth::SessionStore::Listed &s : m_gate->sessions().list(auth::steadyNow())) {
        // Milliseconds are cut to whole seconds, so 1999 becomes 1. An entry holds the user and
        // two times, nothing that identifies the session itself.
        list.append(QJsonObject{{QStringLiteral("user"), s.user},
                                {QStringLiteral("age_s"), qint64(s.age.count() / 1000)},
                                {QStringLiteral("idle_s"), qint64(s.idle.count() / 1000)}});
    }
    return {200, compact(QJsonObject{{QStringLiteral("sessions"), list}}).toStdString(), {}};
}

// Lists the accounts, or checks a change here and leaves the slow part to a pool thread.
void WebPanel::users(const PanelRequest &request, const Reply &reply)
{
    const QString path = m_settings.users;
    if (!request.change) {
        QString error;
        // Read from the file for each request, so the list shows what is on disk. Only name, kind
        // and role are copied out of an account.
        const std::optional<auth::UsersFile> file = auth::loadUsersFile(path, &error);
        if (!file) return reply({503, errorJson(error.toStdString()), {}});
        QJsonArray list;
        for (const auth::Account &a : file->accounts) {
            list.append(QJsonObject{{QStringLiteral("name"), a.name},
                                    {QStringLiteral("kind"),
                                     a.isToken ? QStringLiteral("token") : QStringLiteral("user")},
                                    {QStringLiteral("role"), auth::roleName(a.role)}});
        }
        return reply(
            {200, compact(QJsonObject{{QStringLiteral("users"), list}}).toStdString(), {}});
    }
    const std::optional<QJsonObject> body = bodyObject(request.body);
    static const QStringList kinds = {QStringLiteral("add"), QStringLiteral("password"),
                                      QStringLiteral("remove")};
    const QString action = body ? body->value(u"action").toString() : QString();
    const auto role = auth::roleFromName(body ? body->value(u"role").toString() : QString());
    // The test for a body comes first and guards the lines below, which use it unchecked. A role
    // is required only to add an account; the other two actions do without.
    if (!body || !kinds.contains(action) || (action == u"add" && !role))
        return reply(badRequest(QStringLiteral(
            "The body is {\"action\": \"add\" (with \"role\": \"viewer\" or \"operator\"), "
            "\"password\" or \"remove\", \"name\", and \"password\" but for a removal}.")));
    auth::UserEdit edit;
    edit.kind = action == u"add"        ? auth::UserEdit::Kind::Add
                : action == u"password" ? auth::UserEdit::Kind::Password
                                        : auth::UserEdit::Kind::Remove;
    edit.name = body->value(u"name").toString();
    edit.role = role.value_or(auth::Role::Viewer);
    edit.password = body->value(u"password").toString().toUtf8();
    // Put together before the edit is moved into the task. The name is cut to the longest allowed,
    // so a huge one cannot fill the audit, and the password is left out.
    const QString what = QStringLiteral("user %1 %2%3")
                             .arg(edit.name.left(auth::kMaxNameLength), action,
                                  action == u"add" ? u' ' + auth::roleName(edit.role) : QString());
    // The hash takes tens of milliseconds and 19 MiB: never on the devices' thread.
    QThreadPool::globalInstance()->start([path, edit = std::move(edit), what, reply, request,
                                          audit = m_audit, gate = m_gate]() mutable {
        const QString by = QString::fromStdString(request.principal.user);
        // An empty string means that the change was made; otherwise it says why not, and the
        // client gets that with a 409.
        const QString why = auth::editUsers(path, std::move(edit), by);
        // In force at once: the new user can sign in, a changed password's sessions end.
        if (why.isEmpty()) gate->refreshUsers(true);
        audit->record(
            {QDateTime::currentDateTimeUtc(),
             QStringLiteral("%1 (%2)").arg(by, QLatin1String(roleName(request.principal.role))),
             QString::fromStdString(request.client), QString(), what,
             why.isEmpty() ? QStringLiteral("200 done") : QStringLiteral("409 ") + why});
        if (why.isEmpty()) return reply({200, "{}", {}});
        reply({409, errorJson(why.toStdString(), "refused"), {}});
    });
}

} // namespace web
