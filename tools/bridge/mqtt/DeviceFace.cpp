// A board's and a module's retained topics, availability and discovery configs.
#include "DeviceFace.h"

#include "BoardNode.h"
#include "ModuleNode.h"
#include "MqttClient.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace bridge
{

namespace
{

// Mirrors one device node to retained MQTT topics: its status, info, states and discovery configs.
// The base class DeviceFace handles availability, the sending itself, and the removal of topics no
// longer in use; BoardFace and ModuleFace listen to their session's signals and turn each report
// into topics. Values the device has not reported yet are skipped, and for a board the relay count
// decides which relays and entities exist at all. Both faces publish changes as they come, and
// publishAll sends the whole known picture again.
class BoardFace : public DeviceFace
{
  public:
    BoardFace(BoardNode *board, const FaceContext &context, QObject *parent)
        : DeviceFace(board, context, parent), m_board(board)
    {
        using boardlink::BoardSession;
        BoardSession *session = board->session();
        connect(session, &BoardSession::relaysChanged, this, &BoardFace::publishRelays);
        connect(session, &BoardSession::relayCountChanged, this, [this](int count) {
            // By now the session's state has to hold the new count: these three calls read it from
            // there, not from the argument.
            publishInfo();
            publishConfigs();
            publishRelays();
            // A smaller count than before: the relays beyond it lose their states and entities.
            const int relays = std::min(count, kBoardRelays);
            // Takes the old count and stores the new one in one step. Going from 8 relays to 4
            // sends empty retained payloads for relays 5 to 8, which makes the broker drop them; a
            // growing count skips the loop.
            const int before = std::exchange(m_recordedCount, relays);
            for (int n = relays + 1; n <= before; ++n)
                publishState(topics().relay(id(), n), {});
            clearLeftovers();
            if (before != relays) emit recordChanged();
        });
        connect(session, &BoardSession::bypassChanged, this, [this](bool on) {
            publishState(topics().bypass(id()), onOff(on));
            // The exchange sets the flag before publishConfigs reads it, so the first report
            // announces the entity and later ones send only the state.
            if (!std::exchange(m_bypassReported, true)) publishConfigs();
        });
        connect(session, &BoardSession::voltageChanged, this, [this](int volts) {
            publishState(topics().voltage(id()), QByteArray::number(volts));
            if (!std::exchange(m_voltageReported, true)) publishConfigs();
        });
    }

    void publishAll() override
    {
        publishStatus();
        publishInfo();
        publishConfigs();
        publishRelays();
        const boardlink::BoardState &state = m_board->session()->state();
        if (state.bypass) publishState(topics().bypass(id()), onOff(*state.bypass));
        if (state.volts) publishState(topics().voltage(id()), QByteArray::number(*state.volts));
        // The topics to keep are worked out from m_recordedCount, which may be 0 or only a
        // recorded value until the board has reported its count.
        if (state.relayCount) clearLeftovers();
    }

    RecordedDevice recordEntry() const override
    {
        RecordedDevice entry = DeviceFace::recordEntry();
        entry.relayCount = m_recordedCount;
        return entry;
    }

    // Seeds the number that the next relayCountChanged compares with: a board recorded with 8
    // relays that now reports 4 loses the topics of 5 to 8.
    void setRecordedRelayCount(int count) override { m_recordedCount = count; }

  private:
    void identityChanged() override
    {
        publishInfo();
        publishConfigs();
    }

    void publishRelays()
    {
        const boardlink::BoardState &state = m_board->session()->state();
        if (!state.relayCount) return; // which relays exist is not known yet
        // The cap keeps the index n - 1 inside the relays the state is read for; relays are
        // numbered from 1, the array from 0.
        const int relays = std::min(*state.relayCount, kBoardRelays);
        for (int n = 1; n <= relays; ++n) {
            // A relay whose state is not known yet is left out rather than published as off.
            if (const auto on = state.relays[n - 1])
                publishState(topics().relay(id(), n), onOff(*on));
        }
    }

    void publishInfo()
    {
        const auto &count = m_board->session()->state().relayCount;
        const auto version = m_board->version();
        const QString mac = m_board->mac();
        // Version, count and MAC go out as JSON null while unknown, so the keys are present either
        // way.
        const QJsonObject info{
            {QStringLiteral("address"), m_board->address()},
            {QStringLiteral("port"), m_board->port()},
            {QStringLiteral("name"), m_board->displayName()},
            {QStringLiteral("version"), version ? QJsonValue(*version) : QJsonValue()},
            {QStringLiteral("relay_count"), count ? QJsonValue(*count) : QJsonValue()},
            {QStringLiteral("mac"), mac.isEmpty() ? QJsonValue() : QJsonValue(mac)},
        };
        publishState(topics().info(id()), QJsonDocument(info).toJson(QJsonDocument::Compact));
    }

    void publishConfigs()
    {
        const auto &count = m_board->session()->state().relayCount;
        if (!count) return; // one switch per relay the board says it has
        DeviceDescription description = describe(DeviceKind::Board);
        if (const auto version = m_board->version())
            description.swVersion = QString::number(*version);
        description.relayCount = *count;
        description.hasBypass = m_bypassReported;
        description.hasVoltage = m_voltageReported;
        description.entityNames = m_board->relayNames();
        description.pulseRelays = m_board->pulseRelays();
        publishDiscovery(description);
    }

    BoardNode *m_board;
    // Whether the board ever reported Bypass or its voltage (not every board does): their
    // entities are announced from then on, also across reconnects.
    bool m_bypassReported = false;
    bool m_voltageReported = false;
    int m_recordedCount = 0; // the relay count its topics were last published for
};

// A module's outputs and inputs are fixed in number, so unlike a board it has no count to wait for
// before it announces its entities or clears leftovers.
class ModuleFace : public DeviceFace
{
  public:
    ModuleFace(ModuleNode *module, const FaceContext &context, QObject *parent)
        : DeviceFace(module, context, parent), m_module(module)
    {
        using wifiio::ModuleSession;
        ModuleSession *session = module->session();
        connect(session, &ModuleSession::outputChanged, this,
                [this](int n, bool on) { publishState(topics().output(id(), n), onOff(on)); });
        connect(session, &ModuleSession::inputChanged, this,
                [this](int n, bool on) { publishState(topics().input(id(), n), onOff(on)); });
        // A full report publishes every known output and input again, changed or not.
        connect(session, &ModuleSession::stateReported, this, &ModuleFace::publishStates);
    }

    void publishAll() override
    {
        publishStatus();
        publishInfo();
        publishConfigs(); // a module always has five outputs and two inputs
        publishStates();
        clearLeftovers();
    }

    RecordedDevice recordEntry() const override
    {
        RecordedDevice entry = DeviceFace::recordEntry();
        // The base entry says Board, so the kind has to be corrected here; the relay count stays
        // 0.
        entry.kind = DeviceKind::Module;
        return entry;
    }

  private:
    void identityChanged() override
    {
        publishInfo();
        publishConfigs();
    }

    void publishInfo()
    {
        const QString mac = m_module->mac();
        const QJsonObject info{
            {QStringLiteral("address"), m_module->address()},
            {QStringLiteral("port"), m_module->port()},
            {QStringLiteral("name"), m_module->displayName()},
            {QStringLiteral("mac"), mac.isEmpty() ? QJsonValue() : QJsonValue(mac)},
        };
        publishState(topics().info(id()), QJsonDocument(info).toJson(QJsonDocument::Compact));
    }

    void publishConfigs()
    {
        DeviceDescription description = describe(DeviceKind::Module);
        description.entityNames = m_module->outputNames();
        description.inputNames = m_module->inputNames();
        publishDiscovery(description);
    }

    void publishStates()
    {
        const wifiio::ModuleState &state = m_module->session()->state();
        for (int n = 1; n <= kModuleOutputs; ++n) {
            if (const auto on = state.outputs[n - 1])
                publishState(topics().output(id(), n), onOff(*on));
        }
        for (int n = 1; n <= kModuleInputs; ++n) {
            if (const auto on = state.inputs[n - 1])
                publishState(topics().input(id(), n), onOff(*on));
        }
    }

    ModuleNode *m_module;
};

} // namespace

// Picks the face by the node's actual class. Any other kind of node, or a null one, gives nullptr,
// which the caller has to expect; a created face belongs to parent.
DeviceFace *DeviceFace::create(DeviceNode *node, const FaceContext &context, QObject *parent)
{
    if (auto *board = qobject_cast<BoardNode *>(node)) return new BoardFace(board, context, parent);
    if (auto *module = qobject_cast<ModuleNode *>(node))
        return new ModuleFace(module, context, parent);
    return nullptr;
}

// The MAC is copied at the start so that a later identity change can be told apart from a change
// of the MAC, the only one of the two that alters the record.
DeviceFace::DeviceFace(DeviceNode *node, const FaceContext &context, QObject *parent)
    : QObject(parent), m_context(context), m_node(node), m_mac(node->mac())
{
    m_offlineDelay.setSingleShot(true);
    connect(&m_offlineDelay, &QTimer::timeout, this,
            [this] { publishState(topics().status(id()), kOffline); });
    connect(node, &DeviceNode::onlineChanged, this, &DeviceFace::onlineChanged);
    connect(node, &DeviceNode::identityChanged, this, [this] {
        const QString mac = m_node->mac();
        // Stores the new MAC and compares it with the one before; the record's signal goes out
        // before the face publishes the new identity.
        if (mac != std::exchange(m_mac, mac)) emit recordChanged();
        identityChanged();
    });
}

QString DeviceFace::id() const
{
    return m_node->id();
}

RecordedDevice DeviceFace::recordEntry() const
{
    return {id(), DeviceKind::Board, !m_node->isFound(), 0, m_mac};
}

// Everything goes out retained, so the broker hands the last value to whoever subscribes later. An
// empty payload removes the retained message, which is how callers clear a topic.
void DeviceFace::publishState(const QString &topic, const QByteArray &payload)
{
    if (m_context.client) m_context.client->publish(topic, payload, true); // none: not joined
}

void DeviceFace::publishStatus()
{
    publishState(topics().status(id()), m_node->isOnline() ? kOnline : kOffline);
}

// Skips the delay: the timer is stopped so that it cannot publish offline a second time later.
void DeviceFace::publishOffline()
{
    m_offlineDelay.stop();
    publishState(topics().status(id()), kOffline);
}

void DeviceFace::onlineChanged(bool online)
{
    // Offline goes out once the device has stayed down for a while; back before, nothing does.
    const bool offlineWaited = m_offlineDelay.isActive();
    // Whether the timer was running must be read before this stop. With a delay of 5000 ms, a
    // device back after 3000 ms finds it running and nothing is sent; back after 6000 ms, the
    // timeout has already sent offline, so online goes out. With a delay of 0 both changes are
    // sent at once.
    m_offlineDelay.stop();
    if (!online && m_context.offlineDelayMs > 0)
        m_offlineDelay.start(m_context.offlineDelayMs);
    else if (!offlineWaited)
        publishState(topics().status(id()), online ? kOnline : kOffline);
}

DeviceDescription DeviceFace::describe(DeviceKind kind) const
{
    DeviceDescription description;
    description.kind = kind;
    description.id = id();
    description.name = m_node->displayName();
    description.address = m_node->address();
    description.mac = m_node->mac();
    // The MAC serves as identity only when the node is found, has one and shares it with no other;
    // otherwise the description's identity keeps its default.
    if (m_node->isFound() && !description.mac.isEmpty() && !m_macShared)
        description.identity = macIdentity(description.mac);
    return description;
}

void DeviceFace::clearLeftovers()
{
    if (m_leftovers.isEmpty()) return;
    // The topics the device uses now, by its current record entry; with discovery off the prefix
    // is empty.
    const QStringList now = deviceRetainedTopics(
        topics(), m_context.discovery ? m_context.discoveryPrefix : QString(), recordEntry());
    // The exchange empties the list, so the leftovers are dealt with once and later calls return
    // at the top. Those still in use are kept, since clearing them would erase what was just
    // published.
    for (const QString &topic : std::exchange(m_leftovers, {})) {
        if (!now.contains(topic)) publishState(topic, {});
    }
}

void DeviceFace::publishDiscovery(const DeviceDescription &description)
{
    // Returns before m_discoveryTopics is touched, so the list holds only topics that were handed
    // to a client.
    if (!m_context.discovery || !m_context.client) return;
    QSet<QString> now;
    for (const RetainedMessage &message :
         discoveryConfigs(topics(), m_context.discoveryPrefix, description)) {
        now.insert(message.topic);
        m_context.client->publish(message.topic, message.payload, true);
    }
    // Configs sent last time but not now are cleared, which removes their entities: if relay 5 no
    // longer has a config, its old topic gets an empty retained payload. This covers only what
    // this face itself has sent; older topics are left to clearLeftovers.
    for (const QString &gone : std::as_const(m_discoveryTopics)) {
        if (!now.contains(gone)) m_context.client->publish(gone, {}, true);
    }
    m_discoveryTopics = now;
}

} // namespace bridge
