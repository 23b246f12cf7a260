// The page's settings of each device and the shared layout, kept in the state database (or in
// memory only, without one). Reads at the start on the database's thread; every change is
// written through its Writer.
#pragma once

#include "PanelSettings.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

namespace state
{
class StateDb;
} // namespace state

namespace panel
{

class PanelStore
{
  public:
    // Takes in what the database holds and writes there from now on. Returns the devices read.
    int keepIn(state::StateDb &db);

    DeviceSettings settings(const QString &device) const { return m_settings.value(device); }
    const QHash<QString, DeviceSettings> &allSettings() const { return m_settings; }
    // Empty settings: the config file's values again.
    void setSettings(const QString &device, const DeviceSettings &settings);

    // {"groups": [], "favourites": [], "hidden": []} until one is set.
    QJsonObject layout() const;
    void setLayout(const QJsonObject &layout); // as parseLayout gave it

  private:
    state::StateDb *m_db = nullptr;
    QHash<QString, DeviceSettings> m_settings;
    QJsonObject m_layout;
};

} // namespace panel
