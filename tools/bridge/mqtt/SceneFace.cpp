// Announcing and withdrawing the scenes' discovery configs.
#include "SceneFace.h"

#include "MqttClient.h"

#include <utility>

namespace bridge
{

// Keeps the list of scene names and mirrors it to the broker as retained discovery configs, which
// withdraw() removes with an empty payload. setScenes() sends only the differences, while
// publishAll() sends every config and then deals with the leftovers. The context is held by
// reference, so it must outlive this object; while its client is null, nothing is sent.
SceneFace::SceneFace(const FaceContext &context, ServiceDescription service, QObject *parent)
    : QObject(parent), m_context(context), m_service(std::move(service))
{
}

void SceneFace::setScenes(const QStringList &names)
{
    QStringList now;
    for (const QString &name : names)
        if (!name.isEmpty() && !now.contains(name)) now.append(name);
    // The order counts: the same names rearranged publish nothing but still emit scenesChanged().
    if (now == m_scenes) return;
    for (const QString &gone : std::as_const(m_scenes))
        if (!now.contains(gone) && m_context.discovery)
            withdraw(sceneDiscoveryTopic(m_context.topics, m_context.discoveryPrefix, gone));
    for (const QString &name : std::as_const(now))
        if (!m_scenes.contains(name)) announce(name);
    m_scenes = now;
    emit scenesChanged();
}

void SceneFace::publishAll()
{
    QStringList current;
    for (const QString &name : std::as_const(m_scenes)) {
        announce(name);
        current.append(sceneDiscoveryTopic(m_context.topics, m_context.discoveryPrefix, name));
    }
    // The exchange empties the list, so leftovers are handled once. A topic in current is spared,
    // as withdrawing it would delete the config just published; with discovery off, every leftover
    // goes.
    for (const QString &topic : std::exchange(m_leftovers, {}))
        if (!m_context.discovery || !current.contains(topic)) withdraw(topic);
}

void SceneFace::announce(const QString &name)
{
    if (!m_context.client || !m_context.discovery) return;
    const RetainedMessage config =
        sceneConfig(m_context.topics, m_context.discoveryPrefix, name, m_service);
    m_context.client->publish(config.topic, config.payload, true);
}

void SceneFace::withdraw(const QString &topic)
{
    if (m_context.client) m_context.client->publish(topic, {}, true);
}

} // namespace bridge
