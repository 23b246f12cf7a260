// quessa-bridge: the relay boards and Wi-Fi IO modules of a LAN as MQTT devices, with Home
// Assistant discovery. A headless service: no display, no Qt Widgets or Gui.
#include "AuditLog.h"
#include "Automation.h"
#include "Bridge.h"
#include "BridgeConfig.h"
#include "Log.h"
#include "UserAdmin.h"
#include "platform/EpollEventDispatcher.h"
#include "platform/SignalEvents.h"
#include "platform/Version.h"
#include "web/WebPanel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <memory>

int main(int argc, char *argv[])
{
    // One connection per board: an epoll set instead of a poll() over every socket on each
    // wake-up. The application takes ownership.
    QCoreApplication::setEventDispatcher(new platform::EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quessa-bridge"));
    QCoreApplication::setApplicationVersion(platform::versionText());

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publishes the relay boards and Wi-Fi IO modules of the LAN on MQTT, "
                       "with Home Assistant discovery."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("Configuration file (default %1).")
                                              .arg(QLatin1String(bridge::kDefaultConfigPath)),
                                          QStringLiteral("FILE"));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"), QStringLiteral("Log every frame on the device links too."));
    parser.addOption(configOption);
    parser.addOption(verboseOption);
    auth::UserAdmin userAdmin; // --add-user, --list-users, ...
    userAdmin.addOptions(parser);
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        bridge::logLine(QStringLiteral("quessa-bridge: unexpected argument '%1' (see --help)")
                            .arg(parser.positionalArguments().constFirst()));
        return 2;
    }
    // --users names the file itself: no configuration is read for it.
    if (userAdmin.requested(parser) && userAdmin.namesUsersFile(parser))
        return userAdmin.run(parser);
    bridge::setVerbose(parser.isSet(verboseOption));

    const bool explicitPath = parser.isSet(configOption);
    const QString path =
        explicitPath ? parser.value(configOption) : QString::fromLatin1(bridge::kDefaultConfigPath);
    QString error;
    const auto config = bridge::loadConfig(path, explicitPath, &error);
    if (!config) {
        bridge::logLine(error);
        return 2;
    }
    // Otherwise the administration edits the users file the service reads: the configuration's.
    if (userAdmin.requested(parser)) {
        userAdmin.setConfiguredUsersPath(config->web.users);
        return userAdmin.run(parser);
    }

    bridge::Bridge service(*config);
    // The schedules' clock: the system's. A test of the whole service moves it by an offset
    // kept in a file that only its environment names; the log says so at once.
    std::unique_ptr<bridge::schedule::Clock> clock;
    if (const QString offsetFile = qEnvironmentVariable("QUESSA_TEST_CLOCK_FILE");
        !offsetFile.isEmpty()) {
        clock = std::make_unique<bridge::schedule::OffsetClock>(offsetFile);
        bridge::logLine(QStringLiteral("schedule: test clock from %1").arg(offsetFile));
    } else {
        clock = std::make_unique<bridge::schedule::SystemClock>(config->schedule.clockSync);
    }
    bridge::Automation automation(service.devices(), *clock, *config);
    // Each scene is a Home Assistant scene entity; one asked for on MQTT is applied as MQTT's,
    // each step's outcome in the log (the audit's lines) and a line for the whole.
    service.setScenes(automation.sceneNames());
    QObject::connect(&automation, &bridge::Automation::scenesChanged, &service,
                     [&service, &automation] { service.setScenes(automation.sceneNames()); });
    QObject::connect(
        &service, &bridge::Bridge::sceneRequested, &automation, [&automation](const QString &name) {
            const auto done = [name](const QList<bridge::SceneOutcome> &outcomes) {
                const auto confirmed = std::count_if(outcomes.cbegin(), outcomes.cend(),
                                                     [](const auto &o) { return o.result.ok(); });
                bridge::logLine(QStringLiteral("MQTT, scene: %1: %2 of %3 confirmed")
                                    .arg(name)
                                    .arg(confirmed)
                                    .arg(outcomes.size()));
            };
            if (!automation.applyScene(name, {QStringLiteral("MQTT"), {}, {}, {}}, done))
                bridge::logLine(QStringLiteral("ignored: MQTT, scene: %1: there is "
                                               "no such scene now")
                                    .arg(name));
        });
    std::unique_ptr<web::WebPanel> panel;
    platform::SignalEvents signalEvents({SIGTERM, SIGINT, SIGHUP});
    signalEvents.ignoreAfterwards(); // a repeated SIGTERM while ending keeps the clean exit 0
    QObject::connect(&signalEvents, &platform::SignalEvents::received, &service,
                     [&service, &panel, &path, explicitPath](int number) {
                         if (number != SIGHUP) return service.stop();
                         // A reload (systemctl reload): a config that does not read keeps
                         // the running one, and the service runs on either way.
                         QString reloadError;
                         if (const auto next =
                                 bridge::loadConfig(path, explicitPath, &reloadError)) {
                             service.reload(*next);
                             if (panel) panel->setRules(next->devices); // locked, confirm
                         } else
                             bridge::logLine(QStringLiteral("reload: %1; the running "
                                                            "configuration stays")
                                                 .arg(reloadError));
                     });
    QObject::connect(&service, &bridge::Bridge::finished, &app, &QCoreApplication::exit);
    if (!service.start(&error)) {
        bridge::logLine(error);
        return 1;
    }
    if (config->web.enabled()) {
        panel = std::make_unique<web::WebPanel>(service.devices(), config->devices, config->web);
        // Names set in the page win over the config file's, on MQTT too.
        panel->setNamesHook([&service, &automation](const QString &id,
                                                    const panel::Effective &names) {
            service.setNames(id, names.name, names.relayNames, names.outputNames, names.inputNames);
            QList<int> pulses = names.pulseMs.keys();
            std::sort(pulses.begin(), pulses.end());
            service.setPulseRelays(id, pulses);
            automation.setRelayRules(id, names.pulseMs, names.maxOnMs);
        });
        if (!panel->start(&error)) {
            bridge::logLine(
                QStringLiteral("web: cannot serve on %1: %2").arg(config->web.listen, error));
            return 1;
        }
        bridge::logLine(QStringLiteral("web: the panel is at %1").arg(panel->url()));
        automation.useDatabase(panel->stateDb());
        panel->setAnnotator([&automation](const core::Device &device, QJsonObject &json) {
            automation.annotate(device, json);
        });
        panel->setAutomationHandler(
            [&automation](const web::AutomationRequest &request, const web::Reply &reply) {
                core::Origin who{QStringLiteral("web"),
                                 QString::fromStdString(request.principal.user),
                                 QString::fromStdString(request.client),
                                 {}};
                automation.api(request.post, QString::fromStdString(request.path),
                               QByteArray::fromStdString(request.body), who,
                               [reply](int status, const QByteArray &json) {
                                   reply({unsigned(status), json.toStdString(), {}});
                               });
            });
        automation.setAuditSink([audit = panel->audit()](const bridge::AutoAudit &a) {
            // No client address when the service itself acted.
            audit->record({{},
                           a.who,
                           a.client.isNull() ? QStringLiteral("") : a.client,
                           a.device,
                           a.what,
                           a.result,
                           false});
        });
    }
    automation.start();
    return QCoreApplication::exec();
}
