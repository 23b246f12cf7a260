// The page's settings and layout in the state database.
#include "PanelStore.h"

#include "StateDb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace panel
{
namespace
{

// Device settings and the layout are served from memory, and the database only keeps them across
// restarts. keepIn fills memory from the stored rows, passing each through the parser for page
// input, and remembers the database. The setters change memory first and then hand the same value
// as JSON text to the writer; before keepIn they change memory only.
QJsonObject objectOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString textOf(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

int PanelStore::keepIn(state::StateDb &db)
{
    m_db = &db;
    QSqlQuery rows(db.database());
    rows.setForwardOnly(true);
    int read = 0;
    // Rows a newer or older program wrote that do not read now are left out, not guessed at.
    if (rows.exec(QStringLiteral("SELECT device, settings FROM panel_settings"))) {
        while (rows.next()) {
            const QJsonObject o = objectOf(rows.value(1).toString());
            // The row names no device kind, so the keys decide: one with output_names or
            // input_names is checked as a module, any other, even one holding just a name, as a
            // board.
            const bool module = o.contains(QStringLiteral("output_names")) ||
                                o.contains(QStringLiteral("input_names"));
            const SettingsResult s =
                parseSettings(o, module ? bridge::DeviceKind::Module : bridge::DeviceKind::Board);
            // A rejected row is not counted and stays in the table until setSettings next writes
            // that device.
            if (!s.settings) continue;
            m_settings.insert(rows.value(0).toString(), *s.settings);
            ++read;
        }
    }
    // A layout that fails the check leaves m_layout as it was, so layout() can still fall back to
    // the empty one.
    if (rows.exec(QStringLiteral("SELECT layout FROM panel_layout WHERE id = 1")) && rows.next()) {
        const LayoutResult layout = parseLayout(objectOf(rows.value(0).toString()));
        if (layout.layout) m_layout = *layout.layout;
    }
    return read;
}

void PanelStore::setSettings(const QString &device, const DeviceSettings &settings)
{
    if (settings.isEmpty())
        m_settings.remove(device);
    else
        m_settings.insert(device, settings);
    if (!m_db) return;
    const QString text = textOf(settingsJson(settings));
    const bool drop = settings.isEmpty();
    // Captured by value, so the job does not depend on the caller's arguments still existing when
    // it runs.
    m_db->writer().write([device, text, drop](QSqlDatabase &db) {
        if (drop)
            return state::exec(db, QStringLiteral("DELETE FROM panel_settings WHERE device = ?"),
                               {device});
        return state::exec(db,
                           QStringLiteral("INSERT OR REPLACE INTO panel_settings (device, "
                                          "settings) VALUES (?, ?)"),
                           {device, text});
    });
}

QJsonObject PanelStore::layout() const
{
    if (!m_layout.isEmpty()) return m_layout;
    return {{QStringLiteral("groups"), QJsonArray()},
            {QStringLiteral("favourites"), QJsonArray()},
            {QStringLiteral("hidden"), QJsonArray()}};
}

void PanelStore::setLayout(const QJsonObject &layout)
{
    m_layout = layout;
    if (!m_db) return;
    const QString text = textOf(layout);
    m_db->writer().write([text](QSqlDatabase &db) {
        return state::exec(
            db, QStringLiteral("INSERT OR REPLACE INTO panel_layout (id, layout) VALUES (1, ?)"),
            {text});
    });
}

} // namespace panel
