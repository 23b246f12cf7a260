// Reading and checking the page's settings and layout.
#include "PanelSettings.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace panel
{
namespace
{

// Printable text without control characters, at most kMaxNameLength long.
bool isName(const QString &text)
{
    // An empty text passes; callers that need a real name test for that themselves. Tabs and line
    // breaks are control characters and fail.
    return text.size() <= kMaxNameLength && std::none_of(text.begin(), text.end(), [](QChar c) {
               return c.category() == QChar::Other_Control;
           });
}

// Trims before checking and returns the trimmed text, so blanks around a name do not count towards
// its length. An empty name is accepted here, and effective() then keeps the config's.
std::optional<QString> readName(const QJsonValue &v, const QString &key, QString *error)
{
    if (!v.isString() || !isName(v.toString().trimmed())) {
        *error = QStringLiteral("\"%1\" takes a text of up to %2 characters.")
                     .arg(key)
                     .arg(kMaxNameLength);
        return std::nullopt;
    }
    return v.toString().trimmed();
}

// The place in the list is the relay, output or input number minus one. Empty texts are therefore
// kept as placeholders: ["", "Fan"] names only number 2.
std::optional<QStringList> readNames(const QJsonValue &v, const QString &key, int most,
                                     QString *error)
{
    const QJsonArray a = v.toArray();
    const auto bad = [&] {
        *error = QStringLiteral("\"%1\" takes a list of up to %2 texts of up to %3 characters.")
                     .arg(key)
                     .arg(most)
                     .arg(kMaxNameLength);
        return std::nullopt;
    };
    // isArray is needed as well as the size, since toArray() of another type gives an empty list,
    // which would pass as valid.
    if (!v.isArray() || a.size() > most) return bad();
    QStringList names;
    for (const QJsonValue &name : a) {
        if (!name.isString() || !isName(name.toString().trimmed())) return bad();
        names.append(name.toString().trimmed());
    }
    return names;
}

std::optional<int> readNumber(const QJsonValue &v, int most)
{
    const double d = v.toDouble(-1);
    // JSON numbers are doubles, so wholeness is tested by the trip to int and back: 3.0 passes,
    // 2.5 becomes 2 and is refused. Zero and negative numbers fall out at d < 1.
    if (!v.isDouble() || d != double(int(d)) || d < 1 || d > most) return std::nullopt;
    return int(d);
}

// An empty list is a valid value and differs from none at all: in effective() it replaces the
// config's list and so clears it.
std::optional<QList<int>> readRelays(const QJsonValue &v, const QString &key, QString *error)
{
    QList<int> relays;
    bool ok = v.isArray();
    for (const QJsonValue &n : v.toArray()) {
        const std::optional<int> relay = readNumber(n, kBoardRelays);
        // A repeated relay makes the whole list invalid; it is not quietly dropped as readItems()
        // does with items.
        if (!relay || relays.contains(*relay))
            ok = false;
        else
            relays.append(*relay);
    }
    if (!ok) {
        *error = QStringLiteral("\"%1\" takes a list of relay numbers from 1 to %2, each once.")
                     .arg(key)
                     .arg(kBoardRelays);
        return std::nullopt;
    }
    // Sorted so that the order sent makes no difference: [5, 2] and [2, 5] give the same settings.
    std::sort(relays.begin(), relays.end());
    return relays;
}

// {"relay": ms}: relays 1..12 as keys, whole milliseconds in [least, most].
template <typename T>
std::optional<QHash<int, T>> readTimes(const QJsonValue &v, const QString &key, qint64 least,
                                       qint64 most, QString *error)
{
    QHash<int, T> times;
    bool ok = v.isObject();
    const QJsonObject o = v.toObject();
    // Stops at the first bad entry; what was gathered before it is thrown away with the error
    // below.
    for (auto it = o.begin(); ok && it != o.end(); ++it) {
        bool isNumber = false;
        const int relay = it.key().toInt(&isNumber);
        const double ms = it.value().toDouble(-1);
        // The key has to be the number's plain form. Otherwise "3" and "03" would be two keys for
        // one relay, and one time would overwrite the other. The round trip through qint64 refuses
        // fractions such as 1500.5.
        ok = isNumber && relay >= 1 && relay <= kBoardRelays &&
             it.key() == QString::number(relay) && it.value().isDouble() &&
             ms == double(qint64(ms)) && ms >= double(least) && ms <= double(most);
        if (ok) times.insert(relay, T(ms));
    }
    if (!ok) {
        *error = QStringLiteral("\"%1\" takes relay numbers (1 to %2) with whole milliseconds "
                                "from %3 to %4.")
                     .arg(key)
                     .arg(kBoardRelays)
                     .arg(least)
                     .arg(most);
        return std::nullopt;
    }
    return times;
}

QJsonArray numbers(const QList<int> &list)
{
    QJsonArray a;
    for (int n : list)
        a.append(n);
    return a;
}

// The reverse of readTimes(): keys are written in the plain decimal form it insists on, so the
// result can be read in again.
template <typename T> QJsonObject times(const QHash<int, T> &hash)
{
    QJsonObject o;
    for (auto it = hash.begin(); it != hash.end(); ++it)
        o.insert(QString::number(it.key()), qint64(it.value()));
    return o;
}

// The config's list, with the page's non-empty names in their places.
QStringList overlay(const QStringList &config, const std::optional<QStringList> &page)
{
    // No list from the page at all leaves the config's names as they are.
    if (!page) return config;
    QStringList names = config;
    for (int i = 0; i < page->size(); ++i) {
        // An empty text means "as in the config", so the page can replace a config name but not
        // blank it.
        if (page->at(i).isEmpty()) continue;
        // Fills up to the place needed: config ["Pump"] with page ["", "", "Fan"] gives ["Pump",
        // "", "Fan"].
        while (names.size() <= i)
            names.append(QString());
        names[i] = page->at(i);
    }
    return names;
}

// "pump:relay:3", "hall:output:2".
bool isItem(const QString &item)
{
    // The ranges 1 to 12 and 1 to 5 are spelled out here and in parseLayout()'s message, so both
    // have to follow when kBoardRelays or kModuleOutputs changes. "pump:relay:0", "pump:relay:03"
    // and "pump:relay:13" do not match.
    static const QRegularExpression form(
        QStringLiteral("^[a-z0-9_]{1,64}:(relay:([1-9]|1[0-2])|output:[1-5])$"));
    return form.match(item).hasMatch();
}

std::optional<QJsonArray> readItems(const QJsonValue &v)
{
    // The limit counts the list as sent, before repeated items are dropped. One bad item refuses
    // the whole list.
    if (!v.isArray() || v.toArray().size() > kMaxItems) return std::nullopt;
    QJsonArray items;
    QSet<QString> seen;
    for (const QJsonValue &item : v.toArray()) {
        if (!item.isString() || !isItem(item.toString())) return std::nullopt;
        if (seen.contains(item.toString())) continue; // once, where it first came
        seen.insert(item.toString());
        items.append(item);
    }
    return items;
}

} // namespace

bool DeviceSettings::isEmpty() const
{
    // Compared with a default-made value, which is also what parseSettings() returns for {} or for
    // an object holding only nulls.
    return *this == DeviceSettings{};
}

// All or nothing: the first unknown key or bad value gives an error and no settings, so a caller
// cannot store half of a request.
SettingsResult parseSettings(const QJsonObject &o, bridge::DeviceKind kind)
{
    const bool board = kind == bridge::DeviceKind::Board;
    static const QStringList boardKeys = {QStringLiteral("name"),     QStringLiteral("relay_names"),
                                          QStringLiteral("locked"),   QStringLiteral("confirm"),
                                          QStringLiteral("pulse_ms"), QStringLiteral("max_on_ms")};
    static const QStringList moduleKeys = {QStringLiteral("name"), QStringLiteral("output_names"),
                                           QStringLiteral("input_names")};
    const QStringList &keys = board ? boardKeys : moduleKeys;
    DeviceSettings s;
    QString error;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString &key = it.key();
        // Checked first, so the chain below can test the keys of both kinds without asking which
        // device it is: "locked" for a module is refused here.
        if (!keys.contains(key)) {
            // The key comes from the request, so only its first 32 characters are repeated in the
            // message.
            return {std::nullopt, QStringLiteral("A %1 takes no \"%2\"; it takes %3.")
                                      .arg(board ? u"board" : u"module", key.left(32),
                                           keys.join(QStringLiteral(", ")))};
        }
        const QJsonValue v = it.value();
        // The field stays unset, which effective() reads as "use the config". That differs from an
        // empty list, which is a value.
        if (v.isNull()) continue; // the config file's value
        if (key == u"name")
            s.name = readName(v, key, &error);
        else if (key == u"relay_names")
            s.relayNames = readNames(v, key, kBoardRelays, &error);
        else if (key == u"output_names")
            s.outputNames = readNames(v, key, kModuleOutputs, &error);
        else if (key == u"input_names")
            s.inputNames = readNames(v, key, kModuleInputs, &error);
        else if (key == u"locked")
            s.locked = readRelays(v, key, &error);
        else if (key == u"confirm")
            s.confirm = readRelays(v, key, &error);
        else if (key == u"pulse_ms")
            s.pulseMs = readTimes<int>(v, key, 1, kMaxPulseMs, &error);
        else if (key == u"max_on_ms")
            s.maxOnMs = readTimes<qint64>(v, key, kMinMaxOnMs, kMaxMaxOnMs, &error);
        // The readers write to error only when they fail, so an empty text here means the value
        // was taken.
        if (!error.isEmpty()) return {std::nullopt, error};
    }
    return {s, {}};
}

// Unset fields are left out, while empty lists are written as []. That keeps the two apart when
// parseSettings() reads the object again.
QJsonObject settingsJson(const DeviceSettings &s)
{
    QJsonObject o;
    if (s.name) o.insert(QStringLiteral("name"), *s.name);
    if (s.relayNames)
        o.insert(QStringLiteral("relay_names"), QJsonArray::fromStringList(*s.relayNames));
    if (s.outputNames)
        o.insert(QStringLiteral("output_names"), QJsonArray::fromStringList(*s.outputNames));
    if (s.inputNames)
        o.insert(QStringLiteral("input_names"), QJsonArray::fromStringList(*s.inputNames));
    if (s.locked) o.insert(QStringLiteral("locked"), numbers(*s.locked));
    if (s.confirm) o.insert(QStringLiteral("confirm"), numbers(*s.confirm));
    if (s.pulseMs) o.insert(QStringLiteral("pulse_ms"), times(*s.pulseMs));
    if (s.maxOnMs) o.insert(QStringLiteral("max_on_ms"), times(*s.maxOnMs));
    return o;
}

Effective effective(const bridge::FixedDevice *config, const DeviceSettings &page)
{
    Effective e;
    // A device may be missing from the config file; then the page's settings are laid over empty
    // ones.
    if (config) {
        e.name = config->name;
        e.relayNames = config->relayNames;
        e.outputNames = config->outputNames;
        e.inputNames = config->inputNames;
        e.locked = config->lockedRelays;
        e.confirm = config->confirmRelays;
    }
    // Names are merged: an empty page name keeps the config's, and the lists below are merged
    // place by place.
    if (page.name && !page.name->isEmpty()) e.name = *page.name;
    e.relayNames = overlay(e.relayNames, page.relayNames);
    e.outputNames = overlay(e.outputNames, page.outputNames);
    e.inputNames = overlay(e.inputNames, page.inputNames);
    // The page's list replaces the config's whole, unlike the names. Config [1, 2] with page [3]
    // locks only relay 3, and an empty page list locks none.
    if (page.locked) e.locked = *page.locked;
    if (page.confirm) e.confirm = *page.confirm;
    // These times have no counterpart taken from the config here; they come from the page alone.
    if (page.pulseMs) e.pulseMs = *page.pulseMs;
    if (page.maxOnMs) e.maxOnMs = *page.maxOnMs;
    return e;
}

// Builds a new object from the checked parts instead of passing o on. The result has all three
// keys, with empty lists for those left out.
LayoutResult parseLayout(const QJsonObject &o)
{
    const auto bad = [](const QString &why) { return LayoutResult{std::nullopt, why}; };
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (it.key() != u"groups" && it.key() != u"favourites" && it.key() != u"hidden")
            return bad(
                QStringLiteral("The layout takes \"groups\", \"favourites\" and \"hidden\"."));
    }
    const QString itemsError = QStringLiteral("Items are \"device:relay:N\" (1 to 12) or "
                                              "\"device:output:N\" (1 to 5), at most %1 in a "
                                              "list.")
                                   .arg(kMaxItems);
    QJsonObject out;
    QJsonArray groups;
    const QJsonValue groupsValue = o.value(QStringLiteral("groups"));
    // A missing "groups" is fine, but null is not: it is neither undefined nor an array.
    if (!groupsValue.isUndefined() &&
        (!groupsValue.isArray() || groupsValue.toArray().size() > kMaxGroups))
        return bad(QStringLiteral("\"groups\" takes a list of up to %1 groups.").arg(kMaxGroups));
    for (const QJsonValue &g : groupsValue.toArray()) {
        const QJsonObject group = g.toObject();
        const QString name = group.value(QStringLiteral("name")).toString().trimmed();
        // Two keys, one of them a non-empty name, leave room for just one more. readItems() below
        // then refuses the group unless that one is "items", so no extra key gets through.
        if (!g.isObject() || group.size() != 2 || name.isEmpty() || !isName(name))
            return bad(QStringLiteral("A group is {\"name\": a text of 1 to %1 characters, "
                                      "\"items\": [...]}.")
                           .arg(kMaxNameLength));
        const std::optional<QJsonArray> items = readItems(group.value(QStringLiteral("items")));
        if (!items) return bad(itemsError);
        groups.append(
            QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("items"), *items}});
    }
    out.insert(QStringLiteral("groups"), groups);
    for (const QString &key : {QStringLiteral("favourites"), QStringLiteral("hidden")}) {
        const QJsonValue v = o.value(key);
        // As with the groups, a missing list becomes an empty one and null is refused.
        const std::optional<QJsonArray> items = v.isUndefined() ? QJsonArray() : readItems(v);
        if (!items) return bad(itemsError);
        out.insert(key, *items);
    }
    return {out, {}};
}

AdoptionResult parseAdoption(const QJsonObject &o)
{
    // One message covers each failure, so the text readName() leaves in error is not passed on.
    const auto bad = [] {
        return AdoptionResult{std::nullopt,
                              QStringLiteral("The body is {\"name\": a text of 1 to %1 characters, "
                                             "\"group\": a group's name (optional)}.")
                                  .arg(kMaxNameLength)};
    };
    for (auto it = o.begin(); it != o.end(); ++it)
        if (it.key() != u"name" && it.key() != u"group") return bad();
    QString error;
    const std::optional<QString> name = readName(o.value(u"name"), QStringLiteral("name"), &error);
    // A missing name is undefined and fails in readName(); an empty or blank one passes there and
    // is refused here, because an adopted device needs a name.
    if (!name || name->isEmpty()) return bad();
    Adoption adoption{*name, {}};
    const QJsonValue group = o.value(u"group");
    // Null counts the same as leaving the group out: the adoption is valid and its group keeps its
    // initial value.
    if (!group.isUndefined() && !group.isNull()) {
        const std::optional<QString> g = readName(group, QStringLiteral("group"), &error);
        if (!g) return bad();
        adoption.group = *g;
    }
    return {adoption, {}};
}

// Adds the items to the named group, making it if needed. Doing it twice changes nothing more,
// since items already in the group are skipped.
LayoutResult withAdopted(const QJsonObject &layout, const QString &group, const QStringList &items)
{
    QJsonObject next = layout;
    QJsonArray groups = layout.value(u"groups").toArray();
    qsizetype at = 0;
    // Stops at the first group of that name, or at groups.size() when there is none. In that case
    // the append below makes this very index the new group.
    while (at < groups.size() && groups.at(at).toObject().value(u"name").toString() != group)
        ++at;
    if (at == groups.size())
        groups.append(
            QJsonObject{{QStringLiteral("name"), group}, {QStringLiteral("items"), QJsonArray()}});
    QJsonObject target = groups.at(at).toObject();
    QJsonArray list = target.value(u"items").toArray();
    for (const QString &item : items)
        if (!list.contains(item)) list.append(item);
    // toObject() and toArray() give copies, so the change has to be put back from the inside out:
    // list into group, group into groups, groups into the layout.
    target.insert(QStringLiteral("items"), list);
    groups.replace(at, target);
    next.insert(QStringLiteral("groups"), groups);
    // Checked again as a whole because the additions may break a limit: one group more than
    // kMaxGroups, a list longer than kMaxItems, or an empty group name comes back as an error
    // instead of a layout.
    return parseLayout(next);
}

} // namespace panel
