// The scene and interlock bodies of the API.
#include "AutomationBodies.h"

#include "ScheduleConfig.h"

#include <algorithm>

namespace bridge
{

namespace
{
// interlockJson() writes members in this form, so ("hall", 3) becomes "hall:3", and
// readInterlock() later parses it through schedule::readTarget(). Changing the separator here
// would leave stored groups unreadable.
QString memberText(const QString &device, int number)
{
    return QStringLiteral("%1:%2").arg(device).arg(number);
}

// Stops at the first key outside `known`. QJsonObject::keys() is sorted, so extra fields "zeta"
// and "alpha" report "alpha". The prefix completes the path: "set[1]." and "foo" give
// "set[1].foo". The empty BodyError at the end counts as good, because ok() tests the error text
// alone.
BodyError unknownFields(const QJsonObject &body, const QStringList &known, const QString &prefix)
{
    for (const QString &k : body.keys())
        if (!known.contains(k)) return {prefix + k, QStringLiteral("Unknown field '%1'.").arg(k)};
    return {};
}
} // namespace

QString nameProblem(const QString &name)
{
    // The trimmed copy serves this test alone: blanks around a name are accepted and count towards
    // the length below.
    if (name.trimmed().isEmpty()) return QStringLiteral("A name is needed.");
    // size() counts UTF-16 units, so a character outside the basic plane takes two of the 80.
    if (name.size() > kLongestName)
        return QStringLiteral("A name has at most %1 characters.").arg(kLongestName);
    // Tabs and line breaks fall in this category too, so a name stays on one line.
    if (std::any_of(name.cbegin(), name.cend(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        return QStringLiteral("A name has no control characters.");
    return {};
}

// Empty text means the member is good. The device is looked up first because its kind decides
// whether outputs or relays bound the number.
QString memberProblem(const QString &device, int number, const DeviceLookup &devices)
{
    const std::optional<core::Capabilities> can = devices(device);
    if (!can) return QStringLiteral("There is no device '%1'.").arg(device);
    const bool module = can->kind == core::Kind::Module;
    const int most = module ? can->outputs : can->relays;
    // Numbers start at 1: on a board with 8 relays, 1 and 8 pass while 0 and 9 are refused.
    if (number < 1 || number > most)
        return QStringLiteral("%1 has %2 1 to %3.")
            .arg(device, module ? QStringLiteral("outputs") : QStringLiteral("relays"))
            .arg(most);
    return {};
}

// Checks run in order and the first failure is returned. Steps gather in a local list that is
// copied to `*steps` at the very end, so the caller's list is untouched after an error.
BodyError readScene(const QJsonObject &body, const DeviceLookup &devices, QList<SceneStep> *steps,
                    const QString &prefix)
{
    if (BodyError e = unknownFields(body, {QStringLiteral("set")}, prefix); !e.ok()) return e;
    const QString setField = prefix + QStringLiteral("set");
    const QJsonValue set = body.value(QStringLiteral("set"));
    if (!set.isArray() || set.toArray().isEmpty())
        return {setField, QStringLiteral("set is a list of one or more {\"device\", \"relay\", "
                                         "\"state\"}.")};
    QList<SceneStep> out;
    const QJsonArray items = set.toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        // With the prefix "scenes[2]." the second step is named "scenes[2].set[1]"; the index
        // counts from 0.
        const QString at = QStringLiteral("%1[%2]").arg(setField).arg(i);
        if (!items[i].isObject())
            return {at, QStringLiteral("A step is {\"device\", \"relay\", \"state\"}.")};
        const QJsonObject o = items[i].toObject();
        if (BodyError e = unknownFields(
                o, {QStringLiteral("device"), QStringLiteral("relay"), QStringLiteral("state")},
                at + QLatin1Char('.'));
            !e.ok())
            return e;
        SceneStep step;
        step.device = o.value(QStringLiteral("device")).toString();
        const QJsonValue relay = o.value(QStringLiteral("relay"));
        // toInt() gives 0 for a number with a fraction, so 2.5 differs from its toInt() and
        // becomes 0, which the check below refuses. 4.0 is read as 4.
        step.number = relay.isDouble() && relay.toDouble() == relay.toInt() ? relay.toInt() : 0;
        const QString state = o.value(QStringLiteral("state")).toString();
        if (!relay.isDouble() || step.number < 1)
            return {at + QStringLiteral(".relay"),
                    QStringLiteral("relay is a relay or output number.")};
        if (const QString p = memberProblem(step.device, step.number, devices); !p.isEmpty())
            return {
                // memberProblem() covers both an unknown device and a number out of range; looking
                // the device up again tells which field to name. A missing "device" reads as an
                // empty id and takes the same path.
                at + (devices(step.device) ? QStringLiteral(".relay") : QStringLiteral(".device")),
                p};
        if (state != u"on" && state != u"off")
            return {at + QStringLiteral(".state"), QStringLiteral("state is \"on\" or \"off\".")};
        step.on = state == u"on";
        // The state is not compared, so a relay listed twice is refused even when both steps
        // agree.
        if (std::any_of(out.cbegin(), out.cend(), [&step](const SceneStep &s) {
                return s.device == step.device && s.number == step.number;
            }))
            return {at + QStringLiteral(".relay"),
                    QStringLiteral("%1 is set twice.").arg(memberText(step.device, step.number))};
        out.append(step);
    }
    *steps = out;
    return {};
}

// Writes the keys and the "on"/"off" words that readScene() accepts, since sceneFromJson() reads
// stored scenes through it.
QJsonArray sceneJson(const QList<SceneStep> &steps)
{
    QJsonArray out;
    for (const SceneStep &step : steps)
        out.append(QJsonObject{{QStringLiteral("device"), step.device},
                               {QStringLiteral("relay"), step.number},
                               {QStringLiteral("state"), step.on ? u"on"_qs : u"off"_qs}});
    return out;
}

QList<SceneStep> sceneFromJson(const QJsonArray &set)
{
    QList<SceneStep> steps;
    // Every id is taken as a board, so a stored scene stays readable when it names a device that
    // is no longer configured. Numbers are still checked, against the limits of core::Kind::Board.
    const DeviceLookup anyDevice = [](const QString &) {
        return std::optional<core::Capabilities>(core::capabilities(core::Kind::Board));
    };
    // One unreadable step drops the whole scene, not that step alone.
    if (!readScene({{QStringLiteral("set"), set}}, anyDevice, &steps).ok()) return {};
    return steps;
}

// As in readScene(), `*members` is written only after every check has passed.
BodyError readInterlock(const QJsonObject &body, const DeviceLookup &devices,
                        const QList<core::InterlockGroup> &others, QList<core::Member> *members,
                        const QString &prefix)
{
    if (BodyError e = unknownFields(body, {QStringLiteral("relays")}, prefix); !e.ok()) return e;
    const QString field = prefix + QStringLiteral("relays");
    const QJsonValue relays = body.value(QStringLiteral("relays"));
    const QString shape = QStringLiteral("relays is a list of two or more \"DEVICE:N\".");
    if (!relays.isArray()) return {field, shape};
    QList<core::Member> out;
    const QJsonArray items = relays.toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString at = QStringLiteral("%1[%2]").arg(field).arg(i);
        core::Member m;
        // readTarget() returns an empty text on success and fills in the member. A JSON number or
        // null turns into an empty string in toString(), so isString() is tested as well and
        // refuses it whatever the parser says.
        if (const QString e = schedule::readTarget(items[i].toString(), &m.device, &m.number);
            !items[i].isString() || !e.isEmpty())
            return {at,
                    QStringLiteral("'%1' is no DEVICE:N.").arg(items[i].toVariant().toString())};
        if (const QString p = memberProblem(m.device, m.number, devices); !p.isEmpty())
            return {at, p};
        if (out.contains(m))
            return {at, QStringLiteral("%1 is listed twice.").arg(memberText(m.device, m.number))};
        // This keeps each relay in one group at most; the error names the first group found to
        // hold it.
        for (const core::InterlockGroup &other : others)
            if (other.members.contains(m))
                return {at, QStringLiteral("%1 is in interlock '%2' already; a relay is in one "
                                           "group at most.")
                                .arg(memberText(m.device, m.number), other.name)};
        out.append(m);
    }
    // Counted after the loop, so an empty list and a single good entry both end here. Duplicates
    // are already refused, so two entries are two different relays.
    if (out.size() < 2) return {field, shape};
    *members = out;
    return {};
}

QJsonArray interlockJson(const QList<core::Member> &members)
{
    QJsonArray out;
    for (const core::Member &m : members)
        out.append(memberText(m.device, m.number));
    return out;
}

// No other groups are passed in, so overlap between stored groups is not tested here.
QList<core::Member> interlockFromJson(const QJsonArray &relays)
{
    QList<core::Member> members;
    const DeviceLookup anyDevice = [](const QString &) {
        return std::optional<core::Capabilities>(core::capabilities(core::Kind::Board));
    };
    if (!readInterlock({{QStringLiteral("relays"), relays}}, anyDevice, {}, &members).ok())
        return {};
    return members;
}

} // namespace bridge
