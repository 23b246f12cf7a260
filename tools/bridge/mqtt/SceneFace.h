// The MQTT face of the scenes: each scene the service has is a Home Assistant scene entity of
// the service's own device (a retained discovery config), withdrawn when the scene goes, also
// across a restart through the bridge's record. Applying one is the service's: the bridge hands
// the name published on <base>/bridge/scene/set to it.
#pragma once

#include "DeviceFace.h"
#include "HomeAssistant.h"

#include <QObject>
#include <QStringList>

namespace bridge
{

class SceneFace : public QObject
{
    Q_OBJECT

  public:
    SceneFace(const FaceContext &context, ServiceDescription service, QObject *parent = nullptr);

    // The scenes there are now: the new ones announced, those gone withdrawn (once joined).
    void setScenes(const QStringList &names);
    const QStringList &scenes() const { return m_scenes; }
    // Discovery topics of scenes an earlier run announced; those of scenes no longer here are
    // withdrawn at the next publishAll().
    void setLeftovers(const QStringList &topics) { m_leftovers = topics; }
    // MQTT has joined: every scene's config, and the leftovers withdrawn.
    void publishAll();

  signals:
    void scenesChanged(); // what the record keeps of the scenes

  private:
    void announce(const QString &name);
    void withdraw(const QString &topic);

    const FaceContext &m_context;
    ServiceDescription m_service;
    QStringList m_scenes;
    QStringList m_leftovers;
};

} // namespace bridge
