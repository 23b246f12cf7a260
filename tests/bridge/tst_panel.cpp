// The everyday panel's own state: what the page may set for a device and how it lays over the
// config file's values, the shared layout of groups, the new routes and their query, and the
// history: who asked for each change (a command of any face, or nobody here), what a restart
// keeps, the answer of a day's query, and what retention drops. The history runs on a real
// SQLite file with a clock the test sets.
#include "Decision.h"
#include "History.h"
#include "PanelSettings.h"
#include "PanelStore.h"
#include "Routes.h"
#include "StateDb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace panel;

namespace
{

// Malformed JSON gives an empty object here, not a failure, so a typo in a test's text would read
// as "{}". Keep the text valid, with an object at its top.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// Builds the command a face would send. The loopback client address is filled in for the web face
// and stays empty for the others. Options such as pulseMs are left at their defaults for the
// caller to set.
core::Command command(const QString &device, core::Target target, int number, core::Action action,
                      const QString &face, const QString &user = {})
{
    core::Command c;
    c.device = device;
    c.target = target;
    c.number = number;
    c.action = action;
    c.who.face = face;
    c.who.user = user;
    c.who.client = face == u"web" ? QStringLiteral("127.0.0.1") : QString();
    return c;
}

// A device state as the history is given it. Relay n stands at index n - 1: {false, true, false}
// means relay 2 is on and relays 1 and 3 are off. The voltage matters to the tests that call
// sampleVoltage().
QJsonObject board(std::initializer_list<QJsonValue> relays, double volts = 230)
{
    return {{QStringLiteral("relays"), QJsonArray(relays)},
            {QStringLiteral("voltage"), volts},
            {QStringLiteral("online"), true}};
}

// The result handed to noteEnded() when a test wants a command that ended well.
const core::Result kSwitched{core::Reason::Confirmed, QStringLiteral("confirmed"), true};

// A history on a real file; now is the clock the history reads.
struct Recorded {
    // The history is given a lambda holding this, so a Recorded must stay where it was built: a
    // copy or a move would leave the clock reading the old object.
    explicit Recorded(const QString &path)
        : db(path, [](const QString &line) { qWarning().noquote() << line; }),
          history([this] { return now; }, 30)
    {
        // The database is opened before the history is tied to it. A failure is kept in ok,
        // because QVERIFY returns from the function it stands in and so belongs in the test
        // itself.
        ok = db.open();
        history.keepIn(db);
    }
    // Tests move time by adding to this, and the history sees the new value at its next reading.
    // Every Recorded starts at the same instant, so a test that reopens a file has to add the time
    // that passed meanwhile.
    qint64 now = 1'750'000'000'000; // a fixed day in 2025, ms
    state::StateDb db;
    // Declared after db, so it is destroyed first, while the database it was tied to still exists.
    History history;
    bool ok = false;
};

// Counts what really reached the tables, past anything the history holds in memory. A failed query
// gives -1, so a missing table is not mistaken for an empty one.
qint64 rows(state::StateDb &db, bool voltage)
{
    // Writes may still be waiting; without the flush the count could come out too low.
    db.flush();
    QSqlQuery q(db.database());
    q.exec(voltage ? QStringLiteral("SELECT count(*) FROM history_voltage")
                   : QStringLiteral("SELECT count(*) FROM history_changes"));
    return q.next() ? q.value(0).toLongLong() : -1;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the test
// of the same name, which then runs once per row. The class has no fields, and each test that
// needs a database makes its own temporary directory, so no test depends on what another left
// behind.
class tst_panel : public QObject
{
    Q_OBJECT

  private slots:
    void settingsRead_data();
    void settingsRead();
    void pageWinsKeyByKey();
    void layoutRead_data();
    void layoutRead();
    void adoptionRead_data();
    void adoptionRead();
    void adoptedIntoGroup_data();
    void adoptedIntoGroup();
    void routes_data();
    void routes();

    void whoAskedForAChange_data();
    void whoAskedForAChange();
    void aPulseExplainsItsOnAndOff();
    void aRestartKeepsTheLastChange();
    void dayQuery();
    void retentionDropsOldRows();
    void storeKeepsSettingsAndLayout();
};

void tst_panel::settingsRead_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("module");
    // For a refused body this is a piece of the message, not the whole of it, so the wording may
    // change around that piece.
    QTest::addColumn<QString>("error"); // empty: taken

    // An empty relay name in the middle holds the place of relay 2, so that "Gate" stays with
    // relay 3. The keys of pulse_ms and max_on_ms are relay numbers written as text, since JSON
    // object keys are strings.
    QTest::newRow("everything a board takes")
        << QByteArray(R"({"name":"Pump house","relay_names":["Pump","","Gate"],"locked":[4,2],)"
                      R"("confirm":[1],"pulse_ms":{"2":500},"max_on_ms":{"4":600000}})")
        << false << QString();
    QTest::newRow("nothing: the config file's values") << QByteArray("{}") << false << QString();
    QTest::newRow("null keeps the config's")
        << QByteArray(R"({"name":null})") << false << QString();
    QTest::newRow("module names")
        << QByteArray(R"({"output_names":["Valve"],"input_names":["Door","Bell"]})") << true
        << QString();
    // A misspelt key is refused and named in the message; dropping it silently would leave the
    // user believing the setting was taken.
    QTest::newRow("unknown key") << QByteArray(R"({"nmae":"x"})") << false
                                 << QStringLiteral("nmae");
    // The same body would be fine for a board: which keys are allowed depends on the kind of
    // device given to parseSettings().
    QTest::newRow("board key on a module")
        << QByteArray(R"({"locked":[1]})") << true << QStringLiteral("takes no");
    QTest::newRow("relay 13") << QByteArray(R"({"locked":[13]})") << false
                              << QStringLiteral("1 to 12");
    QTest::newRow("relay twice") << QByteArray(R"({"confirm":[2,2]})") << false
                                 << QStringLiteral("each once");
    // 65 characters, one over the limit of 64. The body is put together from pieces so that the
    // length shows as a number.
    QTest::newRow("name too long") << QByteArray(R"({"name":")" + QByteArray(65, 'a') + R"("})")
                                   << false << QStringLiteral("64");
    // The raw string passes the backslash through, and the JSON parser turns the escape into a
    // real control character inside the name. The message is expected to mention the length limit
    // here too.
    QTest::newRow("control character")
        << QByteArray(R"({"name":"a\u0007b"})") << false << QStringLiteral("64");
    // All thirteen are empty, so it is the length of the list that is refused and not a name in
    // it.
    QTest::newRow("13 relay names")
        << QByteArray(R"({"relay_names":["","","","","","","","","","","","",""]})") << false
        << QStringLiteral("up to 12");
    // One over the limit of 60000 ms; the two auto-off rows below also sit one step outside their
    // range, at 999 and at 86400001 (24 x 3600 x 1000 + 1).
    QTest::newRow("pulse beyond 60 s")
        << QByteArray(R"({"pulse_ms":{"1":60001}})") << false << QStringLiteral("60000");
    QTest::newRow("pulse of a fraction")
        << QByteArray(R"({"pulse_ms":{"1":2.5}})") << false << QStringLiteral("whole");
    // With a leading zero accepted, "1" and "01" could both stand for relay 1 in one object, and
    // it would be unclear which value counts.
    QTest::newRow("pulse key not a relay")
        << QByteArray(R"({"pulse_ms":{"01":500}})") << false << QStringLiteral("relay numbers");
    QTest::newRow("auto-off under a second")
        << QByteArray(R"({"max_on_ms":{"1":999}})") << false << QStringLiteral("1000");
    QTest::newRow("auto-off beyond a day")
        << QByteArray(R"({"max_on_ms":{"1":86400001}})") << false << QStringLiteral("86400000");
}

// An accepted body is taken round once more: the settings are written out with settingsJson(),
// parsed again and compared. This catches a key that the parser takes but the writer drops, or one
// written in a form the parser refuses.
void tst_panel::settingsRead()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, module);
    QFETCH(QString, error);
    const SettingsResult r =
        parseSettings(QJsonDocument::fromJson(body).object(),
                      module ? bridge::DeviceKind::Module : bridge::DeviceKind::Board);
    if (error.isEmpty()) {
        QVERIFY2(r.settings, qPrintable(r.error));
        // What is stored reads back the same.
        const SettingsResult again =
            parseSettings(settingsJson(*r.settings),
                          module ? bridge::DeviceKind::Module : bridge::DeviceKind::Board);
        QVERIFY(again.settings);
        QCOMPARE(*again.settings, *r.settings);
    } else {
        // A refusal has to leave no settings at all, so a caller cannot store the half that was
        // read before the fault was found.
        QVERIFY(!r.settings);
        QVERIFY2(r.error.contains(error), qPrintable(r.error));
    }
}

// Lays one page over a config section that has values of its own, then over no section. The page
// sets relay_names, confirm and pulse_ms and leaves out name and locked, so both sides of the
// merge are seen in one result.
void tst_panel::pageWinsKeyByKey()
{
    bridge::FixedDevice config;
    config.id = QStringLiteral("pump");
    config.name = QStringLiteral("Pump house");
    config.relayNames = {QStringLiteral("Pump"), QStringLiteral("Light"), QStringLiteral("Gate")};
    config.lockedRelays = {3};
    config.confirmRelays = {1};
    // The page's list is shorter than the config's: place 1 is empty, place 2 is "Lamp" and place
    // 3 is missing. Merged by place with Pump, Light, Gate, that gives Pump, Lamp, Gate.
    const SettingsResult page =
        parseSettings(json(R"({"relay_names":["","Lamp"],"confirm":[],"pulse_ms":{"2":800}})"),
                      bridge::DeviceKind::Board);
    QVERIFY(page.settings);
    const Effective e = effective(&config, *page.settings);
    QCOMPARE(e.name, QStringLiteral("Pump house")); // not set in the page
    // The extra parentheses keep the commas inside the braces from being read as further arguments
    // of the macro.
    QCOMPARE(e.relayNames, (QStringList{QStringLiteral("Pump"), QStringLiteral("Lamp"),
                                        QStringLiteral("Gate")})); // "" keeps the config's
    // Lists of relay numbers are replaced whole, unlike the names: locked is absent from the page,
    // so the config's {3} stands, while the empty confirm below takes the place of {1}.
    QCOMPARE(e.locked, QList<int>{3});
    QCOMPARE(e.confirm, QList<int>{}); // an empty list set in the page is a value
    QCOMPARE(e.pulseMs.value(2), 800);
    // A found device has no section: the page's values alone.
    const Effective found = effective(nullptr, *page.settings);
    // With no config to fill the gap, the empty first name stays as a placeholder, so "Lamp"
    // remains with relay 2.
    QCOMPARE(found.relayNames, (QStringList{QString(), QStringLiteral("Lamp")}));
    QVERIFY(found.name.isEmpty());
}

void tst_panel::layoutRead_data()
{
    QTest::addColumn<QByteArray>("body");
    // The expected text is compact JSON with its keys in alphabetical order, as QJsonObject writes
    // them: favourites, groups, hidden, and items before name inside a group. Another order here
    // would fail although the content were equal.
    QTest::addColumn<QByteArray>("stored"); // empty: refused

    // Items are written as device, kind and number. The spaces around the group's name are trimmed
    // off before it is stored.
    QTest::newRow("groups, favourites, hidden")
        << QByteArray(R"({"groups":[{"name":" Garden ","items":["pump:relay:1","io:output:5"]}],)"
                      R"("favourites":["pump:relay:1"],"hidden":["pump:relay:12"]})")
        << QByteArray(R"({"favourites":["pump:relay:1"],"groups":[{"items":["pump:relay:1",)"
                      R"("io:output:5"],"name":"Garden"}],"hidden":["pump:relay:12"]})");
    // Missing lists are filled in as empty ones, so a reader of the stored layout finds all three
    // keys.
    QTest::newRow("empty") << QByteArray("{}")
                           << QByteArray(R"({"favourites":[],"groups":[],"hidden":[]})");
    QTest::newRow("an item twice is kept once")
        << QByteArray(R"({"favourites":["a:relay:2","a:relay:2"]})")
        << QByteArray(R"({"favourites":["a:relay:2"],"groups":[],"hidden":[]})");
    QTest::newRow("relay 13") << QByteArray(R"({"favourites":["a:relay:13"]})") << QByteArray();
    // Output 5 is taken in the first row; 6 is the first number refused.
    QTest::newRow("output 6") << QByteArray(R"({"hidden":["a:output:6"]})") << QByteArray();
    QTest::newRow("upper case ID") << QByteArray(R"({"hidden":["A:relay:1"]})") << QByteArray();
    // The name is a single space, which trimming leaves empty.
    QTest::newRow("group without a name")
        << QByteArray(R"({"groups":[{"name":" ","items":[]}]})") << QByteArray();
    // Unknown keys are refused inside a group as well as at the top level.
    QTest::newRow("group with more keys")
        << QByteArray(R"({"groups":[{"name":"a","items":[],"x":1}]})") << QByteArray();
    QTest::newRow("unknown key") << QByteArray(R"({"folded":[]})") << QByteArray();
}

// A refused layout must carry a message, though the rows do not fix its wording. An accepted one
// is compared as text, which also checks the order of groups and items.
void tst_panel::layoutRead()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, stored);
    const LayoutResult r = parseLayout(QJsonDocument::fromJson(body).object());
    if (stored.isEmpty()) {
        QVERIFY(!r.layout);
        QVERIFY(!r.error.isEmpty());
        return;
    }
    QVERIFY2(r.layout, qPrintable(r.error));
    QCOMPARE(QJsonDocument(*r.layout).toJson(QJsonDocument::Compact), stored);
}

void tst_panel::adoptionRead_data()
{
    QTest::addColumn<QByteArray>("body");
    // An empty name can serve as the mark of a refusal because a blank name is itself refused, so
    // no accepted body could expect one.
    QTest::addColumn<QString>("name"); // empty: refused
    QTest::addColumn<QString>("group");

    QTest::newRow("name and group")
        << QByteArray(R"({"name":" Greenhouse ","group":"Garden"})") << "Greenhouse"
        << "Garden";
    QTest::newRow("name alone") << QByteArray(R"({"name":"Greenhouse"})") << "Greenhouse"
                                << "";
    // A null group counts as no group, just as a missing key does; a group of another type, as in
    // the row with an array, is refused.
    QTest::newRow("group null") << QByteArray(R"({"name":"Greenhouse","group":null})")
                                << "Greenhouse"
                                << "";
    QTest::newRow("no name") << QByteArray(R"({"group":"Garden"})") << ""
                             << "";
    QTest::newRow("blank name") << QByteArray(R"({"name":"  "})") << ""
                                << "";
    QTest::newRow("name not a text") << QByteArray(R"({"name":7})") << ""
                                     << "";
    QTest::newRow("name too long")
        << QByteArray(R"({"name":")" + QByteArray(65, 'x') + R"("})") << ""
        << "";
    QTest::newRow("control character") << QByteArray(R"({"name":"a\u0007b"})") << ""
                                       << "";
    QTest::newRow("group not a text") << QByteArray(R"({"name":"a","group":["Garden"]})") << ""
                                      << "";
    // The key is one that a board's settings take, but adoption reads a name and a group and
    // nothing else.
    QTest::newRow("another key") << QByteArray(R"({"name":"a","relay_names":[]})") << ""
                                 << "";
}

// Both texts are compared after trimming: " Greenhouse " comes back as "Greenhouse". With no group
// given, the group is an empty string.
void tst_panel::adoptionRead()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, name);
    QFETCH(QString, group);
    const AdoptionResult r = parseAdoption(QJsonDocument::fromJson(body).object());
    if (name.isEmpty()) {
        QVERIFY(!r.adoption);
        QVERIFY(!r.error.isEmpty());
        return;
    }
    QVERIFY2(r.adoption, qPrintable(r.error));
    QCOMPARE(r.adoption->name, name);
    QCOMPARE(r.adoption->group, group);
}

// Covers where withAdopted() puts a new device's items: in the group of that name if there is one,
// otherwise in a new group behind the others. What the layout held before must come through
// unchanged.
void tst_panel::adoptedIntoGroup_data()
{
    QTest::addColumn<QByteArray>("layout");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QByteArray>("stored"); // empty: refused

    const QStringList two{QStringLiteral("gh:relay:1"), QStringLiteral("gh:relay:2")};
    QTest::newRow("a new group, last")
        << QByteArray(
               R"({"groups":[{"name":"Hall","items":["a:relay:1"]}],"favourites":["a:relay:1"]})")
        << "Garden" << two
        << QByteArray(
               R"({"favourites":["a:relay:1"],"groups":[{"items":["a:relay:1"],"name":"Hall"},)"
               R"({"items":["gh:relay:1","gh:relay:2"],"name":"Garden"}],"hidden":[]})");
    QTest::newRow("an existing group, at its end")
        << QByteArray(
               R"({"groups":[{"name":"Garden","items":["a:relay:1"]},{"name":"Hall","items":[]}]})")
        << "Garden" << two
        << QByteArray(
               R"({"favourites":[],"groups":[{"items":["a:relay:1","gh:relay:1","gh:relay:2"],)"
               R"("name":"Garden"},{"items":[],"name":"Hall"}],"hidden":[]})");
    // The item already in the group keeps its place and the missing one goes behind it, so the
    // result is relay 2, then relay 1, and not the order of the list passed in.
    QTest::newRow("items there already are not added twice")
        << QByteArray(R"({"groups":[{"name":"Garden","items":["gh:relay:2"]}]})") << "Garden" << two
        << QByteArray(R"({"favourites":[],"groups":[{"items":["gh:relay:2","gh:relay:1"],)"
                      R"("name":"Garden"}],"hidden":[]})");
    // A device whose items are not known yet still gets its group, which is stored empty.
    QTest::newRow("nothing known yet: the group alone")
        << QByteArray("{}") << "Garden" << QStringList()
        << QByteArray(R"({"favourites":[],"groups":[{"items":[],"name":"Garden"}],"hidden":[]})");
    // Builds kMaxGroups groups named g0, g1 and so on, with a comma before each but the first. The
    // text is left open here and closed with "]}" where the row is added.
    QByteArray full = R"({"groups":[)";
    for (int g = 0; g < kMaxGroups; ++g)
        full += (g ? "," : "") + QByteArray(R"({"name":"g)") + QByteArray::number(g) +
                R"(","items":[]})";
    // None of these groups is called Garden, so the device would need a new one, which would be
    // one over the limit. The layout is then refused as a whole.
    QTest::newRow("one group too many") << full + "]}"
                                        << "Garden" << two << QByteArray();
}

void tst_panel::adoptedIntoGroup()
{
    QFETCH(QByteArray, layout);
    QFETCH(QString, group);
    QFETCH(QStringList, items);
    QFETCH(QByteArray, stored);
    const LayoutResult r = withAdopted(QJsonDocument::fromJson(layout).object(), group, items);
    if (stored.isEmpty()) {
        QVERIFY(!r.layout);
        QVERIFY(!r.error.isEmpty());
        return;
    }
    QVERIFY2(r.layout, qPrintable(r.error));
    QCOMPARE(QJsonDocument(*r.layout).toJson(QJsonDocument::Compact), stored);
}

// The enums travel through the table as int and are compared as int, so a failure shows numbers. A
// path that matches nothing is expected to give NotFound, an empty device, and the rule of a
// viewer's read.
void tst_panel::routes_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("need");
    QTest::addColumn<int>("methods");

    using web::Methods;
    using web::Need;
    using web::RouteKind;
    // Who may read: everyone signed in, but the accounts and sessions are the operators'; every
    // change is an operator's.
    QTest::newRow("all settings") << "/api/settings" << int(RouteKind::Settings) << ""
                                  << int(Need::Viewer) << int(Methods::Read);
    // This path takes changes and no reads; the settings are read through the path without a
    // device.
    QTest::newRow("a device's settings") << "/api/settings/pump_1" << int(RouteKind::DeviceSettings)
                                         << "pump_1" << int(Need::Operator) << int(Methods::Post);
    // Upper case is not allowed in a device ID. The path then counts as not found, and the bad
    // text is not passed on in the route's device.
    QTest::newRow("bad device ID") << "/api/settings/Pump" << int(RouteKind::NotFound) << ""
                                   << int(Need::Viewer) << int(Methods::Read);
    QTest::newRow("layout") << "/api/layout" << int(RouteKind::Layout) << "" << int(Need::Viewer)
                            << int(Methods::ReadPost);
    // The query plays no part in choosing the route, and its device does not end up in the route
    // either; the history reads it separately, as checked in routes().
    QTest::newRow("history with a query")
        << "/api/history?device=pump&from=1" << int(RouteKind::History) << "" << int(Need::Viewer)
        << int(Methods::Read);
    QTest::newRow("history below") << "/api/history/pump" << int(RouteKind::NotFound) << ""
                                   << int(Need::Viewer) << int(Methods::Read);
    QTest::newRow("users") << "/api/users" << int(RouteKind::Users) << "" << int(Need::Operator)
                           << int(Methods::ReadPost);
    QTest::newRow("sessions") << "/api/sessions" << int(RouteKind::Sessions) << ""
                              << int(Need::Operator) << int(Methods::Read);
    // What the service does on its own: read by viewers; made, changed, applied and exported by
    // operators (an export holds everything the operators made, as a backup).
    QTest::newRow("an interlock group")
        << "/api/interlocks/Motor" << int(RouteKind::AutomationCommand) << "" << int(Need::Operator)
        << int(Methods::Post);
    // Export is a read, yet it needs an operator, so the method alone does not tell who may use a
    // path.
    QTest::newRow("export") << "/api/automation/export" << int(RouteKind::AutomationExport) << ""
                            << int(Need::Operator) << int(Methods::Read);
    QTest::newRow("import") << "/api/automation/import" << int(RouteKind::AutomationCommand) << ""
                            << int(Need::Operator) << int(Methods::Post);
    QTest::newRow("automation below") << "/api/automation/other" << int(RouteKind::NotFound) << ""
                                      << int(Need::Viewer) << int(Methods::Read);
    QTest::newRow("adopt") << "/api/adopt/b_127_0_0_9" << int(RouteKind::Adopt) << "b_127_0_0_9"
                           << int(Need::Operator) << int(Methods::Post);
    QTest::newRow("adopt, bad ID") << "/api/adopt/B9" << int(RouteKind::NotFound) << ""
                                   << int(Need::Viewer) << int(Methods::Read);
    QTest::newRow("adopt, nobody") << "/api/adopt" << int(RouteKind::NotFound) << ""
                                   << int(Need::Viewer) << int(Methods::Read);
}

// Goes the way a request would: the target gives a route, and the route's kind gives the rule for
// role and methods. The checks of the query further down do not depend on the row.
void tst_panel::routes()
{
    QFETCH(QString, target);
    QFETCH(int, kind);
    QFETCH(QString, device);
    QFETCH(int, need);
    QFETCH(int, methods);
    const web::Route r = web::routeFor(target.toStdString());
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(QString::fromStdString(r.device), device);
    const web::RouteRule &rule = web::ruleFor(r.kind);
    QCOMPARE(int(rule.need), need);
    QCOMPARE(int(rule.methods), methods);

    // The query's numbers and device, as the history reads them.
    const std::string q = "/api/history?device=pump_1&from=1700000000000&to=x&z=9#f";
    QCOMPARE(web::queryDevice(q, "device").value_or(""), std::string("pump_1"));
    QCOMPARE(web::queryNumber(q, "from").value_or(-1), 1700000000000LL);
    QVERIFY(!web::queryNumber(q, "to"));    // not a number
    QVERIFY(!web::queryNumber(q, "until")); // not there
    // A device in a query has to pass as a device ID too, so a text with dots and a slash yields
    // nothing.
    QVERIFY(!web::queryDevice("/api/history?device=../x", "device"));
    // About 10^17, which would fit a 64-bit integer, but above 2^53 (about 9 x 10^15) a double,
    // and so a JSON number in many readers, can no longer hold each whole number exactly.
    QVERIFY(!web::queryNumber("/api/history?from=99999999999999999", "from")); // beyond 2^53
}

void tst_panel::whoAskedForAChange_data()
{
    // A command (or none) before relay 2 goes from off to on, and how long before its end the
    // poll brought the change; who the change is put down to.
    QTest::addColumn<int>("target"); // core::Target
    QTest::addColumn<int>("action"); // core::Action
    QTest::addColumn<QString>("face");
    // Counted from the end of the command, not from its start; the test itself lets 40 ms pass
    // between the two.
    QTest::addColumn<qint64>("seenAfterMs");
    QTest::addColumn<QString>("who"); // face, or face/user

    using core::Action;
    using core::Target;
    QTest::newRow("web on") << int(Target::Relay) << int(Action::On) << "web" << 0LL << "web/alice";
    QTest::newRow("mqtt toggle") << int(Target::Relay) << int(Action::Toggle) << "mqtt" << 500LL
                                 << "mqtt";
    // A command to all relays explains a change of relay 2 although it is not aimed at that relay
    // by number.
    QTest::newRow("schedule all on")
        << int(Target::All) << int(Action::On) << "schedule" << 0LL << "schedule";
    // The test looks for this row by its name and sends the command to relay 3 instead, so the
    // name here and the one there must stay the same.
    QTest::newRow("another relay's command")
        << int(Target::Relay) << int(Action::On) << "web" << 0LL << "device";
    QTest::newRow("an off does not explain an on")
        << int(Target::Relay) << int(Action::Off) << "web" << 0LL << "device";
    // One millisecond past the window in which an ended command still explains a change.
    QTest::newRow("too long after the command") << int(Target::Relay) << int(Action::On) << "web"
                                                << History::kExplainsForMs + 1 << "device";
    // The -1 lies outside the targets and tells the test to send nothing.
    QTest::newRow("no command at all") << -1 << 0 << "" << 0LL << "device";
}

// Follows the order of a real switch: a first state, the command noted, its end noted, then the
// state in which the poll finds the change. The history links the two by device, target, action
// and time.
void tst_panel::whoAskedForAChange()
{
    QFETCH(int, target);
    QFETCH(int, action);
    QFETCH(QString, face);
    QFETCH(qint64, seenAfterMs);
    QFETCH(QString, who);
    QTemporaryDir dir;
    Recorded r(dir.filePath(QStringLiteral("state.db")));
    QVERIFY(r.ok);
    // The first state seen is a starting point and not a change. Without it, the state below would
    // have nothing to differ from.
    r.history.observe(QStringLiteral("pump"), board({false, false, false}));
    if (target >= 0) {
        const int number = QTest::currentDataTag() == QByteArray("another relay's command") ? 3 : 2;
        const core::Command c = command(QStringLiteral("pump"), core::Target(target), number,
                                        core::Action(action), face, QStringLiteral("alice"));
        r.history.noteCommand(c);
        r.now += 40;
        r.history.noteEnded(c, kSwitched);
    }
    r.now += seenAfterMs;
    r.history.observe(QStringLiteral("pump"), board({false, true, false}));
    const std::optional<Change> change =
        r.history.lastChange(QStringLiteral("pump"), QStringLiteral("relay"), 2);
    QVERIFY(change);
    QCOMPARE(change->on, true);
    // The change carries the time at which it was seen, not the time of the command that caused
    // it.
    QCOMPARE(change->atMs, r.now);
    // Every command here carries the user alice, but the user is compared for the web rows alone.
    // A web command that does not explain the change must leave "device" as the face.
    QCOMPARE(face == u"web" && who != u"device" ? change->who.face + u'/' + change->who.user
                                                : change->who.face,
             who);
    QCOMPARE(rows(r.db, false), 1);
    // Nothing else changed, nothing else recorded.
    QVERIFY(!r.history.lastChange(QStringLiteral("pump"), QStringLiteral("relay"), 1));
}

// A pulse is one command with two changes, on and off again. Both have to be put down to the user
// who sent it, and a change well after its end must not be.
void tst_panel::aPulseExplainsItsOnAndOff()
{
    QTemporaryDir dir;
    Recorded r(dir.filePath(QStringLiteral("state.db")));
    QVERIFY(r.ok);
    r.history.observe(QStringLiteral("pump"), board({false}));
    core::Command pulse =
        command(QStringLiteral("pump"), core::Target::Relay, 1, core::Action::Pulse,
                QStringLiteral("web"), QStringLiteral("bob"));
    pulse.pulseMs = 20000;
    r.history.noteCommand(pulse);
    r.now += 100;
    // Seen while the command is still running, before noteEnded(): a command explains changes from
    // the moment it is noted.
    r.history.observe(QStringLiteral("pump"), board({true}));
    QCOMPARE(r.history.lastChange(QStringLiteral("pump"), QStringLiteral("relay"), 1)->who.user,
             QStringLiteral("bob"));
    r.now += 20000; // the hold ends: the switch-off is the pulse's too
    // The switch-off is seen 20100 ms after the command was noted and before its end is noted, so
    // the pulse still counts as running.
    r.history.observe(QStringLiteral("pump"), board({false}));
    r.history.noteEnded(pulse, kSwitched);
    const Change off = *r.history.lastChange(QStringLiteral("pump"), QStringLiteral("relay"), 1);
    QCOMPARE(off.on, false);
    QCOMPARE(off.who.user, QStringLiteral("bob"));
    // Later, the board's own button: nobody here.
    r.now += History::kExplainsForMs + 1;
    r.history.observe(QStringLiteral("pump"), board({true}));
    QCOMPARE(r.history.lastChange(QStringLiteral("pump"), QStringLiteral("relay"), 1)->who.face,
             QString::fromLatin1(kNobodyHere));
}

// Opens one file three times. The second opening finds the board as it was left, the third finds
// it changed, and the two must be told apart by the stored last change and not by the first state
// seen.
void tst_panel::aRestartKeepsTheLastChange()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.db"));
    qint64 at = 0;
    {
        Recorded r(path);
        QVERIFY(r.ok);
        r.history.observe(QStringLiteral("pump"), board({false, false}));
        const core::Command on =
            command(QStringLiteral("pump"), core::Target::Relay, 1, core::Action::On,
                    QStringLiteral("web"), QStringLiteral("alice"));
        r.history.noteCommand(on);
        r.history.noteEnded(on, kSwitched);
        r.history.observe(QStringLiteral("pump"), board({true, false}));
        at = r.now;
    }
    Recorded again(path);
    QVERIFY(again.ok);
    // An hour on, so that the stored time differs from the present one and a change wrongly
    // recorded anew would show in the check of "at".
    again.now += 3'600'000;
    // The board as it was: the card still says since when and who.
    again.history.observe(QStringLiteral("pump"), board({true, false}));
    // Asks for relays 1 and 2 in one array. Relay 1 is at index 0, and a relay with no recorded
    // change holds a null, which keeps the places in step with the numbers.
    const QJsonArray last =
        again.history.lastChanges(QStringLiteral("pump"), QStringLiteral("relay"), 2);
    QCOMPARE(last.at(0).toObject().value(u"at").toInteger(), at);
    QCOMPARE(last.at(0).toObject().value(u"user").toString(), QStringLiteral("alice"));
    QVERIFY(last.at(1).isNull());
    // Still the one row from before the restart: seeing the same state again adds nothing.
    QCOMPARE(rows(again.db, false), 1);
    // Switched off while the service was down: a change, seen now, by nobody here.
    Recorded third(path);
    third.now += 7'200'000;
    third.history.observe(QStringLiteral("pump"), board({false, false}));
    const Change off =
        *third.history.lastChange(QStringLiteral("pump"), QStringLiteral("relay"), 1);
    QCOMPARE(off.on, false);
    QCOMPARE(off.atMs, third.now);
    QCOMPARE(off.who.face, QString::fromLatin1(kNobodyHere));
}

// Times from the start: on at 60 s, the window opens 1 ms later, off at 180 s, and the last
// samples at 240 s. The answer then needs the state on entering the window (on), the one change in
// it, and the voltages of two separate minutes.
void tst_panel::dayQuery()
{
    QTemporaryDir dir;
    Recorded r(dir.filePath(QStringLiteral("state.db")));
    QVERIFY(r.ok);
    const qint64 start = r.now;
    r.history.observe(QStringLiteral("pump"), board({false}, 230));
    r.now += 60'000;
    r.history.observe(QStringLiteral("pump"), board({true}, 231)); // before the window
    r.history.sampleVoltage();
    // One millisecond after the switch-on, which therefore falls outside the window and shows up
    // as the state before it.
    const qint64 from = r.now + 1;
    r.now += 120'000;
    r.history.observe(QStringLiteral("pump"), board({false}, 229)); // inside it
    r.history.sampleVoltage();
    r.now += 60'000;
    r.history.sampleVoltage();
    r.history.sampleVoltage(); // twice in a minute: one value
    const QJsonObject a = r.history.query(QStringLiteral("pump"), from, r.now + 60'000);
    QCOMPARE(a.value(u"before").toArray(),
             QJsonArray({QJsonObject{{"target", "relay"}, {"number", 1}, {"on", true}}}));
    const QJsonArray changes = a.value(u"changes").toArray();
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).toObject().value(u"at").toInteger(), start + 180'000);
    QCOMPARE(changes.at(0).toObject().value(u"on").toBool(), false);
    QCOMPARE(changes.at(0).toObject().value(u"face").toString(), QStringLiteral("device"));
    const QJsonArray volts = a.value(u"voltage").toArray();
    QCOMPARE(volts.size(), 2); // the minute before `from` is left out
    QCOMPARE(volts.at(0).toArray().at(1).toDouble(), 229.0);
    // The clock starts 40 s past a whole minute, so a sample stored under its exact time would
    // fail here: times are kept as whole minutes.
    QCOMPARE(volts.at(0).toArray().at(0).toInteger() % History::kMinuteMs, 0);
    // Another device's rows are not in it.
    QCOMPARE(
        r.history.query(QStringLiteral("hall"), from, r.now).value(u"changes").toArray().size(), 0);
}

// The history keeps 30 days, as set in Recorded. At day 29 the first rows are still within that;
// at day 31 they are over it, while the later ones are 2 days old and stay.
void tst_panel::retentionDropsOldRows()
{
    QTemporaryDir dir;
    Recorded r(dir.filePath(QStringLiteral("state.db")));
    QVERIFY(r.ok);
    // Gives the starting state and no row, so the three observations in this test make two
    // changes.
    r.history.observe(QStringLiteral("pump"), board({false}));
    r.history.observe(QStringLiteral("pump"), board({true}));
    r.history.sampleVoltage();
    // The LL matters: 29 days are 2505600000 ms, more than a 32-bit int can hold.
    r.now += 29LL * 24 * 3600 * 1000;
    r.history.observe(QStringLiteral("pump"), board({false}));
    r.history.sampleVoltage();
    r.history.prune();
    QCOMPARE(rows(r.db, false), 2);
    QCOMPARE(rows(r.db, true), 2);
    r.now += 2LL * 24 * 3600 * 1000; // the first day is now 31 days old
    r.history.prune();
    QCOMPARE(rows(r.db, false), 1);
    QCOMPARE(rows(r.db, true), 1);
}

// Writes through one store and reads through a second one on the same file, so what is compared
// comes from the disk and not from memory.
void tst_panel::storeKeepsSettingsAndLayout()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const SettingsResult set =
        parseSettings(json(R"({"name":"Pump house","locked":[2]})"), bridge::DeviceKind::Board);
    const LayoutResult layout =
        parseLayout(json(R"({"groups":[{"name":"Garden","items":["pump:relay:2"]}]})"));
    {
        state::StateDb db(path, [](const QString &) {});
        QVERIFY(db.open());
        PanelStore store;
        // The file is new, so nothing is loaded. The second store expects 1: pump kept its
        // settings, and hall's were cleared again.
        QCOMPARE(store.keepIn(db), 0);
        store.setSettings(QStringLiteral("pump"), *set.settings);
        store.setSettings(QStringLiteral("hall"), *set.settings);
        store.setSettings(QStringLiteral("hall"), {}); // back to the config file's
        // There is no explicit flush before the block ends, so closing the database has to be
        // enough to get these writes onto the disk.
        store.setLayout(*layout.layout);
    }
    state::StateDb db(path, [](const QString &) {});
    QVERIFY(db.open());
    PanelStore store;
    QCOMPARE(store.keepIn(db), 1);
    QCOMPARE(store.settings(QStringLiteral("pump")), *set.settings);
    QVERIFY(store.settings(QStringLiteral("hall")).isEmpty());
    QCOMPARE(store.layout(), *layout.layout);
}

QTEST_GUILESS_MAIN(tst_panel)
#include "tst_panel.moc"
