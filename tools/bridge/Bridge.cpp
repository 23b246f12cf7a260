// The bridge service.
#include "Bridge.h"

#include "BoardNode.h"
#include "Log.h"
#include "ModuleNode.h"
#include "Outage.h"

#include "Record.h"
#include "SceneFace.h"

#include "discovery/BoardSearch.h"
#include "discovery/SearchTargets.h"
#include "platform/Version.h"
#include "wifi_io/ModuleSearch.h"

#include <QDateTime>
#include <QHostAddress>
#include <QSysInfo>

#include <algorithm>

namespace bridge
{

namespace
{
// The MQTT face: a /set topic and its word as the core's command.
core::Command coreCommand(const CommandTopic &topic, CommandWord word)
{
    // An MQTT topic and its word are enough to build the whole command. The word has already been
    // checked by onMessage(), which drops payloads that readCommandWord() does not accept.
    core::Command command;
    command.device = topic.id;
    command.number = topic.number;
    switch (topic.target) {
    case CommandTarget::Relay:
        command.target = core::Target::Relay;
        break;
    case CommandTarget::Output:
        command.target = core::Target::Output;
        break;
    case CommandTarget::All:
        command.target = core::Target::All;
        break;
    // What the topics call bypass is the core's Mode target; the other three targets keep their
    // names.
    case CommandTarget::Bypass:
        command.target = core::Target::Mode;
        break;
    }
    // Toggle is the fall-through: a word that is neither On nor Off ends up here.
    command.action = word == CommandWord::On    ? core::Action::On
                     : word == CommandWord::Off ? core::Action::Off
                                                : core::Action::Toggle;
    // Marks the command as coming from MQTT, since the core takes commands from other faces too.
    command.who.face = QStringLiteral("mqtt");
    return command;
}

QString searchText(const BridgeSettings &b)
{
    // The same test decides in startDevices() whether the searches are created, so the log line
    // and the behaviour agree: 60 gives "every 60 s", 0 gives "off".
    return b.searchIntervalSeconds > 0 ? QStringLiteral("every %1 s").arg(b.searchIntervalSeconds)
                                       : QStringLiteral("off");
}
} // namespace

Bridge::Bridge(const Config &config, QObject *parent) : QObject(parent), m_config(config)
{
    // Everything up to the mqtt.enabled() check is needed with MQTT off as well: the nodes take
    // m_context, and both timers are wired whether or not they are started later.
    const MqttSettings &mqtt = config.mqtt;
    m_context.pollIntervalMs = config.bridge.pollIntervalMs;
    m_context.commandTimeoutMs = config.bridge.commandTimeoutMs;
    m_faceContext.topics = Topics(mqtt.baseTopic);
    m_faceContext.discoveryPrefix = mqtt.discoveryPrefix;
    m_faceContext.discovery = mqtt.discovery;
    m_faceContext.offlineDelayMs = config.bridge.offlineDelayMs;

    // Single shot, and scheduleRecord() does not restart it while it runs. Changes at 0, 100 and
    // 400 ms therefore go out as one record at 500 ms.
    m_recordTimer.setSingleShot(true);
    m_recordTimer.setInterval(kRecordDelayMs);
    connect(&m_recordTimer, &QTimer::timeout, this, &Bridge::publishRecord);

    // The interval is in milliseconds, so 60 s becomes 60000. The timer is only started in
    // startDevices(), and only for an interval above 0.
    m_searchTimer.setInterval(config.bridge.searchIntervalSeconds * 1000);
    connect(&m_searchTimer, &QTimer::timeout, this, &Bridge::searchNow);
    // Returning here leaves m_client, m_claim, m_hold and m_sceneFace null. The rest of the class
    // takes a null m_client to mean that MQTT is off.
    if (!mqtt.enabled()) return; // the web panel alone

    MqttClientOptions options;
    options.host = mqtt.host;
    options.port = mqtt.port;
    options.protocol = mqtt.protocol;
    // A configured client ID wins; otherwise one is made from the host name and the base topic.
    options.clientId = mqtt.clientId.isEmpty()
                           ? defaultClientId(QSysInfo::machineHostName(), mqtt.baseTopic, {})
                           : mqtt.clientId;
    options.username = mqtt.username;
    options.password = mqtt.password;
    options.tlsCa = mqtt.tlsCa;
    options.keepAliveSeconds = mqtt.keepAliveSeconds;
    // The broker publishes the last will itself when the connection breaks without a goodbye. It
    // is the same topic that takeOver() sets to kOnline, so a crash also ends in kOffline.
    options.willTopic = m_faceContext.topics.bridgeStatus();
    options.willPayload = kOffline;
    options.reconnectMinMs = kReconnectFirstMs;
    options.reconnectMaxMs = kReconnectMaxMs;
    m_clientId = options.clientId;
    // The client is created and wired here but not started; takeOver() starts it once the claim on
    // the base topic has succeeded.
    m_client = new MqttClient(options, this);
    m_sceneFace = new SceneFace(
        m_faceContext,
        {QStringLiteral("Quessa bridge (%1)").arg(mqtt.baseTopic), platform::versionText()}, this);
    connect(m_sceneFace, &SceneFace::scenesChanged, this, &Bridge::scheduleRecord);
    m_client->setLibraryLogging(isVerbose());
    // One token serves the claim and, after it, the ClaimHold, so questions and answers of this
    // run can be told from those of another bridge.
    m_token = newClaimToken();
    m_claim = new Claim(options, m_faceContext.topics, m_token, m_faceContext.topics.bridgeRecord(),
                        this);

    // An unreachable broker or a refused password: a line at first, then a summary now and then.
    m_mqttClock.start();
    // One LinkLog is shared by the handlers of the client and of the claim, so failures while
    // claiming and later ones are counted together. The lambdas hold it by shared pointer, which
    // keeps it alive after the constructor returns.
    auto linkLog = std::make_shared<LinkLog>(QStringLiteral("%1:%2").arg(mqtt.host).arg(mqtt.port));
    // An empty optional means that LinkLog has nothing to say for this event, so no line is
    // written.
    const auto log = [](const std::optional<QString> &line) {
        if (line) logLine(QStringLiteral("mqtt: ") + *line);
    };
    connect(m_client, &MqttClient::connected, this, [log, linkLog] { log(linkLog->connected()); });
    connect(m_client, &MqttClient::settled, this,
            [this, log, linkLog] { log(linkLog->settled(m_mqttClock.elapsed())); });
    const auto logDown = [this, log, linkLog](const QString &why, int delayMs) {
        log(linkLog->failed(m_mqttClock.elapsed(), why, delayMs));
    };
    connect(m_client, &MqttClient::disconnected, this, logDown);
    connect(m_claim, &Claim::disconnected, this, logDown);
    // Connected after logDown, so the reason for the failure is logged before this line. Only the
    // first failure starts the devices: startDevices() sets m_devicesStarted, and later failures
    // return at once.
    connect(m_claim, &Claim::disconnected, this, [this] {
        if (m_devicesStarted || m_stopping) return;
        logLine(QStringLiteral("mqtt: the broker does not answer; the devices start without it"));
        logStarted();
        startDevices();
    });
    // Capturing mqtt by value copies the settings. A captured reference would point into the
    // constructor's argument, which may be gone when the signal comes.
    connect(m_client, &MqttClient::takenOver, this, [mqtt](const QString &line) {
        logLine(QStringLiteral("mqtt: %1:%2: %3").arg(mqtt.host).arg(mqtt.port).arg(line));
    });
    connect(m_claim, &Claim::claimed, this, &Bridge::takeOver);
    connect(m_claim, &Claim::held, this, [this](const QString &by) {
        logLine(QStringLiteral("quessa-bridge: base topic '%1' on %2:%3 is held by another bridge "
                               "(%4); not starting")
                    .arg(m_config.mqtt.baseTopic, m_config.mqtt.host)
                    .arg(m_config.mqtt.port)
                    .arg(by));
        emit finished(kExitBaseTopicHeld);
    });
    // The claim may end before or after finishStop() has run. If before, the flag lets
    // endWithoutMqtt() go straight through; if after, this handler calls it again to complete the
    // stop.
    connect(m_claim, &Claim::ended, this, [this] {
        m_claimEnded = true;
        if (m_finishing) endWithoutMqtt();
    });
    connect(m_client, &MqttClient::libraryLog, this,
            [](const QString &line) { logLine(QStringLiteral("mqtt: %1").arg(line)); });
    connect(m_client, &MqttClient::messageReceived, this, &Bridge::onMessage);
    // An exit code other than 0 was set by giveWay(), which has logged its own reason, so
    // "stopped" is left out then.
    connect(m_client, &MqttClient::stopped, this, [this] {
        if (m_exitCode == 0) logLine(QStringLiteral("stopped"));
        emit finished(m_exitCode);
    });
}

Bridge::~Bridge()
{
    // Nodes close their links as they go, their faces gone first; the searches are children.
    qDeleteAll(m_faces);
    // Nodes are created without being given a parent, so this list is what frees them. m_nodes
    // points at the same objects and must not be deleted from as well.
    qDeleteAll(m_order);
}

bool Bridge::start(QString *error)
{
    // With MQTT off there is no topic to claim, so the devices start at once and *error is left
    // untouched.
    if (!m_client) {
        logLine(QStringLiteral("started: MQTT off, %1 fixed devices, search %2")
                    .arg(m_config.devices.size())
                    .arg(searchText(m_config.bridge)));
        startDevices();
        return true;
    }
    // Nothing is published, subscribed or switched before the base topic is this bridge's, or
    // before the broker is found not to answer: then the devices and the other faces start
    // without it (no other bridge can be asked), and MQTT joins once the broker answers. A
    // bridge that finds the topic held says that alone.
    return m_claim->start(error);
}

void Bridge::logStarted()
{
    // Both the handler for an unanswered claim and takeOver() call this, and in one run both can
    // happen: first the broker is silent, then it answers.
    if (m_startLogged) return;
    m_startLogged = true;
    logLine(QStringLiteral("started: broker %1:%2, base topic %3, %4 fixed devices, search %5")
                .arg(m_config.mqtt.host)
                .arg(m_config.mqtt.port)
                .arg(m_config.mqtt.baseTopic)
                .arg(m_config.devices.size())
                .arg(searchText(m_config.bridge)));
}

void Bridge::takeOver(const QByteArray &record)
{
    logStarted();
    // This runs inside a signal of the claim, so deleting it directly would destroy the object
    // that is still emitting. The null pointer then tells stop() and endWithoutMqtt() that no
    // claim is left to wait for.
    m_claim->deleteLater();
    m_claim = nullptr;
    // The bridge's own status goes first, so that it is the first topic published again after
    // every reconnect too.
    m_client->publish(m_faceContext.topics.bridgeStatus(), kOnline, true);
    // The subscriptions are handed over before m_client->start() below, so they are in place when
    // the connection comes up.
    for (const QString &filter : m_faceContext.topics.commandFilters())
        m_client->subscribe(filter);
    // The hold identifies this bridge by token, client ID, host name and the moment at which it
    // took the topic over.
    m_hold = new ClaimHold(
        m_client, m_faceContext.topics,
        {m_token, m_clientId, QSysInfo::machineHostName(), QDateTime::currentMSecsSinceEpoch()},
        this);
    connect(m_hold, &ClaimHold::asked, this, [this] {
        logLine(QStringLiteral("another bridge asks for base topic %1; told it that this one "
                               "holds it")
                    .arg(m_faceContext.topics.base()));
    });
    connect(m_hold, &ClaimHold::yielded, this, &Bridge::giveWay);
    // What the later one published goes; once it has gone, this one's is published again.
    connect(m_hold, &ClaimHold::overruled, this, [this] {
        // Waits kClaimWaitMs so that the overruled bridge can clear its topics first. The client
        // is the timer's context object, so the call is dropped if the client is destroyed
        // meanwhile.
        QTimer::singleShot(kClaimWaitMs, m_client, &MqttClient::publishRetainedAgain);
    });
    QString error;
    // A failure leaves before m_joined is set, so neither the record nor an offline status is
    // published later.
    if (!m_client->start(&error)) {
        logLine(error);
        emit finished(1);
        return;
    }
    // The client and m_joined must both be set before the steps below: the faces are asked to
    // publish, and scheduleRecord() does nothing while m_joined is false.
    m_faceContext.client = m_client;
    m_joined = true;
    // Fills m_previous, which adopt() searches. It has to come before the loop below and before
    // startDevices(), or the leftovers of the last run would not be matched to their devices.
    readPreviousRecord(record);
    // Devices that started while the broker did not answer publish what they know now.
    for (DeviceFace *face : std::as_const(m_faces)) {
        // Adopting first lets the topics of a former ID be removed before the face publishes its
        // own.
        adopt(face);
        face->publishAll();
    }
    m_sceneFace->publishAll();
    // False only when the broker did not answer at first; the devices are running by then and must
    // not be created twice.
    if (!m_devicesStarted) startDevices();
    scheduleRecord();
}

void Bridge::startDevices()
{
    // Set before any node exists, so that a later failed connection or a takeOver() does not run
    // this a second time.
    m_devicesStarted = true;
    for (const FixedDevice &device : std::as_const(m_config.devices)) {
        const QString address = device.address.toString();
        if (device.kind == DeviceKind::Board) {
            auto *board = new BoardNode(m_context, device.id, address, device.port, device.name,
                                        device.relayNames);
            // Only the relay numbers, the keys, matter to the node. They are set before addNode(),
            // which may publish the device straight away.
            board->setPulseRelays(device.pulseRelays.keys());
            addNode(board);
        } else {
            addNode(new ModuleNode(m_context, device.id, address, device.port, device.name,
                                   device.outputNames, device.inputNames));
        }
    }

    const BridgeSettings &b = m_config.bridge;
    // Without an interval the search objects stay null, which is why giveWay() and stop() test
    // them. searchNow() does not, as it is reached only from this block and the timer started in
    // it.
    if (b.searchIntervalSeconds > 0) {
        const QStringList targets = searchTargets(b.searchTo);
        m_boardSearch = new discovery::BoardSearch(nullptr, this);
        // Addresses and ranges are asked one datagram per millisecond, the wait counting from
        // the last; without them the broadcast goes out of every adapter.
        if (!targets.isEmpty()) {
            m_boardSearch->setTargets(targets);
            m_boardSearch->setPace(discovery::kSearchPaceMs);
        }
        m_boardSearch->setTargetPort(b.searchPort);
        m_boardSearch->setTimeout(b.searchTimeoutMs);
        connect(m_boardSearch, &discovery::BoardSearch::boardFound, this, &Bridge::onBoardFound);
        connect(m_boardSearch, &discovery::BoardSearch::note, this,
                [](const QString &text) { logLine(QStringLiteral("board search: %1").arg(text)); });

        m_moduleSearch = new wifiio::ModuleSearch(nullptr, this);
        if (!targets.isEmpty()) {
            m_moduleSearch->setTargets(targets);
            m_moduleSearch->setPace(discovery::kSearchPaceMs);
        }
        m_moduleSearch->setTargetPort(b.moduleSearchPort);
        // Unlike the board search, this one is also given the port as its local port, with a
        // fallback allowed if it cannot have it.
        m_moduleSearch->setLocalPort(b.moduleSearchPort);
        m_moduleSearch->setLocalPortFallback(true);
        m_moduleSearch->setTimeout(b.searchTimeoutMs);
        connect(m_moduleSearch, &wifiio::ModuleSearch::moduleFound, this, &Bridge::onModuleFound);
        connect(m_moduleSearch, &wifiio::ModuleSearch::note, this, [](const QString &text) {
            logLine(QStringLiteral("module search: %1").arg(text));
        });
        // The timer first fires after a full interval, so the first search is started by hand;
        // otherwise a 60 s interval would leave a minute without found devices.
        searchNow();
        m_searchTimer.start();
    }
}

void Bridge::searchNow()
{
    if (m_stopping) return;
    // A search that still runs is left alone. With an interval of 5 s and a search that takes 8 s,
    // the call at 5 s skips it and the one at 10 s starts the next. A failed start is only logged,
    // and the next tick tries again.
    if (!m_boardSearch->isRunning()) {
        if (const platform::SocketError error = m_boardSearch->start(); error.isError())
            logLine(QStringLiteral("board search: not sent: %1").arg(error.errorString()));
    }
    if (!m_moduleSearch->isRunning()) {
        if (const platform::SocketError error = m_moduleSearch->start(); error.isError())
            logLine(QStringLiteral("module search: not sent: %1").arg(error.errorString()));
    }
}

const DeviceNode *Bridge::sharedMacNode(const DeviceNode *node) const
{
    // Fixed devices, and found ones that reported no MAC, are left out: an empty MAC would
    // otherwise match other devices without one.
    if (!node->isFound() || node->mac().isEmpty()) return nullptr;
    for (const DeviceNode *other : m_order)
        if (other->isFound() && other->mac() == node->mac()) return other;
    return nullptr;
}

DeviceNode *Bridge::nodeAt(const QString &address, quint16 port) const
{
    // Addresses are compared as text, so both sides must be written in the same form.
    // onModuleFound() normalises its address through QHostAddress for this reason.
    for (DeviceNode *node : m_order) {
        if (node->address() == address && node->port() == port) return node;
    }
    return nullptr;
}

QString Bridge::freeId(const QString &wanted) const
{
    // Numbering starts at 2: if "x" is taken the result is "x_2", and if that is taken too, "x_3".
    QString id = wanted;
    for (int n = 2; m_nodes.contains(id); ++n)
        id = QStringLiteral("%1_%2").arg(wanted).arg(n);
    return id;
}

void Bridge::onBoardFound(const discovery::FoundBoard &board)
{
    const quint16 port = m_config.bridge.boardPort;
    // Each search finds the known boards again. For those, fixed or found, only the search
    // information is refreshed; a null or a module from nodeAt() makes the cast fail and falls
    // through.
    if (auto *node = qobject_cast<BoardNode *>(nodeAt(board.address, port))) {
        node->setSearchInfo(board.name, board.version, board.mac);
        return;
    }
    if (nodeAt(board.address, port)) return; // a module answers there: the configuration says so
    const QHostAddress address(board.address);
    // The ID is derived from the address, and freeId() keeps it apart from a configured device
    // that happens to use the same one.
    const QString id = freeId(deviceIdFor(address, port, m_config.bridge.boardPort));
    logLine(QStringLiteral("found board %1 '%2' at %3").arg(id, board.name, board.address));
    auto *node = new BoardNode(m_context, id, board.address, port, QString(), QStringList());
    // The found flag and the MAC must be set before addNode(), because adopt() uses both to
    // recognise a device that had another ID before.
    node->setFound(true);
    node->setSearchInfo(board.name, board.version, board.mac);
    addNode(node);
}

void Bridge::onModuleFound(const wifiio::FoundModule &module)
{
    const quint16 port = m_config.bridge.modulePort;
    QHostAddress address;
    // The address comes from a reply on the network, so it is parsed before use. Text that is no
    // address, or an IPv6 address, ends here with a log line showing at most 64 characters of the
    // reply.
    if (!address.setAddress(module.address) ||
        address.protocol() != QAbstractSocket::IPv4Protocol) {
        logLine(QStringLiteral("module search: reply '%1' names no IPv4 address; ignored")
                    .arg(module.row.left(64)));
        return;
    }
    const QString text = address.toString();
    // As with boards, a known module only gets its search information refreshed, and a board at
    // this address and port is left as it is.
    if (auto *node = qobject_cast<ModuleNode *>(nodeAt(text, port))) {
        node->setSearchInfo(module.name, module.mac);
        return;
    }
    if (nodeAt(text, port)) return;
    const QString id = freeId(deviceIdFor(address, port, m_config.bridge.modulePort));
    logLine(QStringLiteral("found module %1 '%2' at %3").arg(id, module.name, text));
    auto *node = new ModuleNode(m_context, id, text, port, QString(), QStringList(), QStringList());
    // Set before addNode() for the same reason as in onBoardFound(): adopt() reads the found flag
    // and the MAC.
    node->setFound(true);
    node->setSearchInfo(module.name, module.mac);
    addNode(node);
}

// The record the last bridge on this base topic left on the broker: the devices it had and this
// one has not (sections dropped from the config, found devices when there is no search) are
// removed from the broker now; the others are kept in mind until their nodes come, which then
// remove what they no longer have.
void Bridge::readPreviousRecord(const QByteArray &payload)
{
    const std::optional<PublishedRecord> previous = readRecord(payload);
    if (previous) {
        QSet<QString> fixed;
        for (const FixedDevice &device : std::as_const(m_config.devices))
            fixed.insert(device.id);
        const bool searching = m_config.bridge.searchIntervalSeconds > 0;
        QStringList gone;
        for (const RecordedDevice &device : previous->devices) {
            // The topics are worked out with the prefix stored in the record, not with the present
            // one, so they are still the right ones after the discovery prefix was changed in the
            // configuration.
            const QStringList topics =
                deviceRetainedTopics(m_faceContext.topics, previous->discoveryPrefix, device);
            // A record entry waits if its ID is configured now, or if it was a found device and
            // searching is on. A formerly fixed device that was dropped from the configuration is
            // removed even while searching.
            if (fixed.contains(device.id) || (!device.fixed && searching)) {
                m_previous.insert(device.id, {device, topics});
            } else {
                removeFromBroker(topics);
                gone.append(device.id);
            }
        }
        if (!gone.isEmpty()) {
            logLine(QStringLiteral("removed from the broker: %1, which this bridge no longer has")
                        .arg(gone.join(QStringLiteral(", "))));
        }
        // publishRecord() stores a prefix only when discovery is on, so an empty one means that
        // the last run left no scene entities to clear.
        if (!previous->discoveryPrefix.isEmpty()) {
            QStringList scenes;
            for (const QString &name : std::as_const(previous->scenes))
                scenes.append(
                    sceneDiscoveryTopic(m_faceContext.topics, previous->discoveryPrefix, name));
            m_sceneFace->setLeftovers(scenes);
        }
    } else if (!payload.isNull()) {
        // Reached only for a payload that is there but cannot be read; a null payload, meaning no
        // record, passes without a line.
        logLine(QStringLiteral("ignored: %1 holds no record of devices")
                    .arg(m_faceContext.topics.bridgeRecord()));
    }
    scheduleRecord();
}

void Bridge::removeFromBroker(const QStringList &topics)
{
    // In MQTT, publishing an empty retained message deletes the one the broker keeps for that
    // topic.
    if (!m_client) return;
    for (const QString &topic : topics)
        m_client->publish(topic, {}, true);
}

void Bridge::scheduleRecord()
{
    // A running timer is not restarted, so a steady stream of changes cannot put the record off
    // indefinitely. Before the join nothing is scheduled, as the base topic is not this bridge's
    // yet.
    if (m_joined && !m_recordTimer.isActive()) m_recordTimer.start();
}

void Bridge::publishRecord()
{
    // The record lists what is on the broker for this bridge: its faces, the entries still waiting
    // in m_previous and, with discovery on, the scenes.
    PublishedRecord record;
    if (m_faceContext.discovery) record.discoveryPrefix = m_faceContext.discoveryPrefix;
    for (const DeviceFace *face : std::as_const(m_faces))
        record.devices.append(face->recordEntry());
    // Found devices of an earlier run not found again yet: still on the broker.
    for (const PreviousDevice &device : std::as_const(m_previous))
        record.devices.append(device.entry);
    if (m_faceContext.discovery) record.scenes = m_sceneFace->scenes();
    // Retained, so that the next run receives it with its claim and can clear what it no longer
    // has.
    m_client->publish(m_faceContext.topics.bridgeRecord(), recordPayload(record), true);
}

void Bridge::adopt(DeviceFace *face)
{
    const DeviceNode *node = face->node();
    // Two found devices that report one MAC (a cloned firmware): both are kept, the later one
    // known by its ID (its address) rather than given the other's entities, and said once.
    const DeviceNode *sameMac = sharedMacNode(node);
    if (sameMac) {
        face->setMacShared(true);
        logLine(QStringLiteral("%1 reports the MAC %2 of %3 as well; both are kept, %1 known by "
                               "its address")
                    .arg(node->id(), node->mac(), sameMac->id()));
    }
    // Noted before the block below, which erases the entry; afterwards the lookup would say that
    // the device was not recorded.
    const bool recorded = m_previous.contains(node->id());
    if (const auto previous = m_previous.constFind(node->id()); previous != m_previous.constEnd()) {
        face->setLeftovers(previous->topics);
        face->setRecordedRelayCount(previous->entry.relayCount);
        // From now on the face's own recordEntry() stands for the device. Keeping the old entry
        // would list it twice in the next record.
        m_previous.erase(previous);
    }
    // A found device known under another ID before (by its MAC: it has a new address) leaves
    // that ID: its topics go, before the new ones reuse its unique IDs.
    if (node->isFound() && !node->mac().isEmpty() && !recorded && !sameMac) {
        for (auto it = m_previous.begin(); it != m_previous.end();) {
            // Only entries of found devices are taken for the same device at a new address. A
            // configured device with this MAC keeps its own ID and topics.
            if (!it->entry.fixed && it->entry.mac == node->mac()) {
                logLine(QStringLiteral("%1 was %2 before; removed %2 from the broker")
                            .arg(node->id(), it->entry.id));
                removeFromBroker(it->topics);
                // erase() returns the iterator after the removed entry, so the loop advances
                // itself only in the other branch.
                it = m_previous.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void Bridge::addNode(DeviceNode *node)
{
    // Without MQTT a node has no face and is only added to the core and announced through
    // nodeAdded().
    DeviceFace *face = m_client ? DeviceFace::create(node, m_faceContext, this) : nullptr;
    // Comes before the node is appended to m_order, so that sharedMacNode() compares it with the
    // earlier devices and not with itself.
    if (face && m_joined) adopt(face);
    m_nodes.insert(node->id(), node);
    m_order.append(node);
    if (face) {
        m_faces.append(face);
        connect(face, &DeviceFace::recordChanged, this, &Bridge::scheduleRecord);
        scheduleRecord();
        face->publishAll();
    }
    // The link is opened last, after the face exists and has been asked to publish, so that what
    // the device reports finds its face ready.
    node->start();
    m_devices.add(node);
    emit nodeAdded(node);
}

void Bridge::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    // The hold sees its topics before the check for retained messages, so it also receives
    // retained ones and decides about them itself.
    if (m_hold && m_hold->handles(topic)) return m_hold->onMessage(topic, payload, retained);
    if (retained) {
        // A command someone left retained on the broker would otherwise switch again after
        // every start and every reconnect of the bridge.
        logLine(
            QStringLiteral("ignored: %1: a retained command is an old one").arg(printable(topic)));
        return;
    }
    // The scene topic carries a name instead of ON, OFF or TOGGLE, so it is handled before the
    // topic is read as a device command.
    if (topic == m_faceContext.topics.sceneSet()) {
        const QString name = QString::fromUtf8(payload);
        // The payload must match a scene name exactly, capitals and spaces included.
        if (!m_sceneFace->scenes().contains(name))
            return logLine(QStringLiteral("ignored: %1: there is no scene '%2'")
                               .arg(printable(topic), printable(name)));
        emit sceneRequested(name);
        return;
    }
    const auto command = readCommandTopic(m_faceContext.topics.base(), topic);
    if (!command) {
        logLine(QStringLiteral("ignored: %1 is no command topic").arg(printable(topic)));
        return;
    }
    // Topic, device and payload are checked in this order, each with its own log line, and only a
    // command that passes all three reaches the core.
    if (!m_devices.device(command->id)) {
        logLine(
            QStringLiteral("ignored: %1: no device with ID %2").arg(printable(topic), command->id));
        return;
    }
    const auto word = readCommandWord(payload);
    if (!word) {
        logLine(QStringLiteral("ignored: %1: payload '%2' is not ON, OFF or TOGGLE")
                    .arg(printable(topic), printable(QString::fromUtf8(payload))));
        return;
    }
    // The device's own line says how it ended.
    m_devices.submit(coreCommand(*command, *word), {});
}

void Bridge::reload(const Config &next)
{
    QStringList renamed;
    for (const FixedDevice &device : next.devices) {
        const auto running =
            std::find_if(m_config.devices.begin(), m_config.devices.end(),
                         [&device](const FixedDevice &d) { return d.id == device.id; });
        // The end check has to come first, as the other comparisons dereference the iterator. A
        // device with another kind, address or port is skipped whole, its new names included,
        // because its node still talks to the old place.
        if (running == m_config.devices.end() || running->kind != device.kind ||
            running->address != device.address || running->port != device.port)
            continue; // a restart takes it
        if (running->name == device.name && running->relayNames == device.relayNames &&
            running->outputNames == device.outputNames &&
            running->inputNames == device.inputNames &&
            running->lockedRelays == device.lockedRelays &&
            running->confirmRelays == device.confirmRelays)
            continue;
        if (auto *board = qobject_cast<BoardNode *>(m_nodes.value(device.id))) {
            board->setNames(device.name, device.relayNames);
        } else if (auto *module = qobject_cast<ModuleNode *>(m_nodes.value(device.id))) {
            module->setNames(device.name, device.outputNames, device.inputNames);
        }
        // The running configuration takes over the new entry, except for the line number, which
        // stays that of the configuration the bridge started with.
        const int line = running->line;
        *running = device;
        running->line = line;
        renamed.append(device.id);
    }
    // Compared only after the loop has copied the applied changes into m_config, so that they are
    // not reported again as needing a restart.
    const QStringList restart = changesNeedingRestart(m_config, next);
    logLine(QStringLiteral("reloaded: %1; %2")
                .arg(renamed.isEmpty() ? QStringLiteral("no device has new names or relay rules")
                                       : QStringLiteral("new names or relay rules for %1")
                                             .arg(renamed.join(QStringLiteral(", "))),
                     restart.isEmpty() ? QStringLiteral("nothing else changed")
                                       : QStringLiteral("a restart takes what changed in %1")
                                             .arg(restart.join(QStringLiteral(", ")))));
}

void Bridge::setNames(const QString &id, const QString &name, const QStringList &relayNames,
                      const QStringList &outputNames, const QStringList &inputNames)
{
    // Boards use only the relay names and modules only the output and input names. An unknown ID
    // gives a null node, fails both casts and changes nothing.
    if (auto *board = qobject_cast<BoardNode *>(m_nodes.value(id))) {
        board->setNames(name, relayNames);
    } else if (auto *module = qobject_cast<ModuleNode *>(m_nodes.value(id))) {
        module->setNames(name, outputNames, inputNames);
    }
}

void Bridge::setPulseRelays(const QString &id, const QList<int> &relays)
{
    if (auto *board = qobject_cast<BoardNode *>(m_nodes.value(id))) board->setPulseRelays(relays);
}

void Bridge::setScenes(const QStringList &names)
{
    // With MQTT off there is no scene face, and the names are dropped.
    if (m_sceneFace) m_sceneFace->setScenes(names);
}

void Bridge::giveWay(const QString &by)
{
    if (m_stopping) return;
    logLine(QStringLiteral("quessa-bridge: base topic '%1' on %2:%3 is held by another bridge "
                           "(%4) that took it first; giving way")
                .arg(m_config.mqtt.baseTopic, m_config.mqtt.host)
                .arg(m_config.mqtt.port)
                .arg(by));
    // Its topics are the other one's now: no offline status, no last will (a clean goodbye).
    m_stopping = true;
    // Marks the stop as finished already, so finishStop() cannot publish an offline status on
    // topics that now belong to the other bridge. Running commands are not waited for here.
    m_finishing = true;
    // Handed on by the client's stopped handler, which emits finished() once m_client->stop() has
    // completed.
    m_exitCode = kExitBaseTopicHeld;
    m_searchTimer.stop();
    if (m_boardSearch) m_boardSearch->stop();
    if (m_moduleSearch) m_moduleSearch->stop();
    for (DeviceNode *node : std::as_const(m_order))
        node->close();
    m_client->stop();
}

void Bridge::stop()
{
    if (m_stopping) return;
    m_stopping = true;
    logLine(QStringLiteral("stopping"));
    if (m_claim) m_claim->abandon(); // nothing was published yet: nothing to take back
    m_searchTimer.stop();
    if (m_boardSearch) m_boardSearch->stop();
    if (m_moduleSearch) m_moduleSearch->stop();
    // A command that runs is let end, so that a pulse's relay is switched off and no device is
    // left half-way. An operation waits at most four times (the link, the count, the status, the
    // switch), a pulse runs two; the timer bounds that, well inside the 90 s systemd gives a
    // unit to stop.
    int running = 0;
    for (DeviceNode *node : std::as_const(m_order)) {
        node->finishUp();
        if (node->isSettled()) continue;
        ++running;
        // Each node that settles checks all of them again, so it is the last one that ends the
        // stop, whatever the order.
        connect(node, &DeviceNode::settled, this, [this] {
            for (const DeviceNode *n : std::as_const(m_order))
                if (!n->isSettled()) return;
            finishStop();
        });
    }
    if (running == 0) return finishStop();
    logLine(running == 1 ? QStringLiteral("stopping: 1 command is still running")
                         : QStringLiteral("stopping: %1 commands are still running").arg(running));
    m_settleTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, &Bridge::finishStop);
    // Eight timeouts are two operations of four waits each, plus a second to spare. A timeout of
    // 1000 ms gives 9000 ms; one of 10000 ms would give 81000 and is cut to 60000.
    m_settleTimer.start(std::min(8 * m_context.commandTimeoutMs + 1000, 60000));
}

void Bridge::finishStop()
{
    // The settle timer and the settled signals of several nodes can all lead here; only the first
    // call does the work.
    if (m_finishing) return;
    m_finishing = true;
    m_settleTimer.stop();
    for (DeviceFace *face : std::as_const(m_faces))
        face->publishOffline();
    for (DeviceNode *node : std::as_const(m_order))
        node->markOffline();
    // The bridge's status follows those of its devices, and all of it is queued before the links
    // and the client are closed.
    if (m_joined) m_client->publish(m_faceContext.topics.bridgeStatus(), kOffline, true);
    for (DeviceNode *node : std::as_const(m_order))
        node->close();
    if (m_joined) {
        m_client->stop(); // finished(0) once the broker has it all, or at once when not connected
        return;
    }
    endWithoutMqtt();
}

void Bridge::endWithoutMqtt()
{
    if (m_claim && !m_claimEnded) return; // the claim's end comes back here
    logLine(QStringLiteral("stopped"));
    // Queued, so finished(0) is emitted from the event loop and not from within stop(); its caller
    // returns before anyone reacts to the end.
    QMetaObject::invokeMethod(
        this, [this] { emit finished(0); }, Qt::QueuedConnection);
}

} // namespace bridge
