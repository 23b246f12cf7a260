// A Wi-Fi IO module's link and commands.
#include "ModuleNode.h"

#include "HomeAssistant.h"
#include "Log.h"
#include "Topics.h"

#include "wifi_io/ModuleJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace bridge
{

// Nothing connects here: start() does that through openLink(). The constructor only turns the
// session's signals into the node's own steps: a link that opens or fails goes to linkOpened() or
// linkFailed(), a reply to answered(), and the three value signals to showState(), which passes
// them on as changed().
ModuleNode::ModuleNode(const NodeContext &context, const QString &id, const QString &address,
                       quint16 port, const QString &configuredName, const QStringList &outputNames,
                       const QStringList &inputNames, QObject *parent)
    : DeviceNode(core::Kind::Module, context, id, address, port, parent),
      m_session(new wifiio::ModuleSession(nullptr, this)), m_outputNames(outputNames),
      m_inputNames(inputNames)
{
    m_configuredName = configuredName;
    m_session->setEndpoint(address, port);
    m_session->setFraming(wifiio::ModuleFraming::Stream);
    m_session->setPollInterval(context.pollIntervalMs);

    connect(m_session, &wifiio::ModuleSession::linkChanged, this, [this](bool connected) {
        // Both the signal's flag and the session's present state must say the link is open. The
        // session's state is reset before polling starts, so the new link does not begin with
        // values of the last one; m_shown is left alone and goes on showing them.
        if (connected && m_session->isLinkOpen()) {
            linkOpened();
            m_session->resetState();
            m_session->startPolling();
        }
    });
    connect(m_session, &wifiio::ModuleSession::linkLost, this, [this] {
        dropLink();
        linkFailed(QStringLiteral("link closed"));
    });
    connect(m_session, &wifiio::ModuleSession::errorOccurred, this,
            [this](const platform::SocketError &error) {
                // An error on a link that is still open does not end it. Only one that leaves no
                // open link, such as a refused connection, is counted as a failed attempt.
                if (m_session->isLinkOpen()) return;
                dropLink();
                linkFailed(error.errorString());
            });
    connect(m_session, &wifiio::ModuleSession::commandSent, this, [this](const QByteArray &text) {
        if (isVerbose()) log(QStringLiteral("-> %1").arg(QString::fromLatin1(text)));
        // The signal comes for commands of every kind, so a poll is told from a switch command by
        // its text alone.
        if (text == wifiio::readCommand()) pollSent();
    });
    connect(m_session, &wifiio::ModuleSession::rawArrival, this, [this](const QByteArray &bytes) {
        if (isVerbose()) log(QStringLiteral("<- %1").arg(wifiio::replyText(bytes)));
    });
    connect(m_session, &wifiio::ModuleSession::replyRead, this, [this] { answered(); });
    connect(m_session, &wifiio::ModuleSession::stateReported, this, &ModuleNode::showState);
    connect(m_session, &wifiio::ModuleSession::outputChanged, this, &ModuleNode::showState);
    connect(m_session, &wifiio::ModuleSession::inputChanged, this, &ModuleNode::showState);
}

ModuleNode::~ModuleNode()
{
    // Called here and not left to the base destructor: by then virtual calls such as dropLink() no
    // longer reach this class.
    close();
}

void ModuleNode::setSearchInfo(const QString &name, const QString &mac)
{
    // m_mac holds the normalised form, so the new MAC is normalised before the comparison. The
    // same search result coming again then emits nothing.
    const QString normal = normalMac(mac);
    if (name == m_searchName && normal == m_mac) return;
    m_searchName = name;
    m_mac = normal;
    emit identityChanged();
    emit changed();
}

void ModuleNode::setNames(const QString &configuredName, const QStringList &outputNames,
                          const QStringList &inputNames)
{
    m_configuredName = configuredName;
    m_outputNames = outputNames;
    m_inputNames = inputNames;
    emit identityChanged();
    emit changed();
}

void ModuleNode::showState()
{
    // Merges what the session has now into the values kept for display, instead of replacing them,
    // so that values from before a reconnect can stay visible.
    wifiio::keepReported(m_shown, m_session->state());
    emit changed();
}

core::Capabilities ModuleNode::capabilities() const
{
    return core::capabilities(core::Kind::Module);
}

QJsonObject ModuleNode::stateJson() const
{
    // A copy, since this method is const: m_shown itself changes only in showState().
    wifiio::ModuleState shown = m_shown;
    wifiio::keepReported(shown, m_session->state()); // also what came since the last signal
    QJsonObject o = identityJson(QStringLiteral("module"), wifiio::moduleStateJson(shown));
    // An empty name leaves the panel its own "Output N" / "Input N".
    const auto names = [](const QStringList &given, int count) {
        // value(n) gives an empty string past the end of the list, so the array has exactly count
        // entries: two names for five outputs give those two and three empty strings. Names beyond
        // the count are left out.
        QJsonArray a;
        for (int n = 0; n < count; ++n)
            a.append(given.value(n));
        return a;
    };
    o.insert(QStringLiteral("output_names"), names(m_outputNames, kModuleOutputs));
    o.insert(QStringLiteral("input_names"), names(m_inputNames, kModuleInputs));
    return o;
}

void ModuleNode::start()
{
    openLink();
}

void ModuleNode::openLink()
{
    m_session->connectToModule();
}

void ModuleNode::dropLink()
{
    // Polling stops first, so that no read falls due while the link is being taken down.
    m_session->stopPolling();
    m_session->disconnectFromModule();
}

// Returns the running operation, or nullptr when the command was settled on the spot; in that case
// done has already been called before this returns.
QObject *ModuleNode::startExchange(const core::Command &command, const Exchange &done)
{
    const bool on = command.action == core::Action::On;
    wifiio::ModuleRequest request{on ? wifiio::ModuleAction::AllOn : wifiio::ModuleAction::AllOff,
                                  0};
    if (command.target == core::Target::Output) {
        // The module sets an output to a value, so the word is decided against what it reported
        // last, when the command's turn comes (not when it arrived: those before it change it).
        const int n = command.number;
        // Outputs count from 1 and the array from 0: output 3 is at index 2. The command's number
        // must be in the module's range by the time it gets here.
        const std::optional<bool> reported = m_session->state().outputs[std::size_t(n - 1)];
        bool wanted = on;
        if (command.action == core::Action::Toggle) {
            // A toggle has no meaning without a known value, so it fails at once and nothing is
            // sent.
            if (!reported) {
                done({core::Reason::Timeout,
                      QStringLiteral("the module has not reported output %1 yet").arg(n), false});
                return nullptr;
            }
            wanted = !*reported;
        } else if (reported == wanted) {
            // An empty optional equals neither true nor false, so On or Off for an output not yet
            // reported is still sent. Only a reported value that already matches is confirmed
            // without an exchange.
            done({core::Reason::Confirmed, QStringLiteral("confirmed"), false});
            return nullptr;
        }
        request = {wanted ? wifiio::ModuleAction::OutputOn : wifiio::ModuleAction::OutputOff, n};
    }
    auto *operation = new wifiio::ModuleOperation(m_session, request, m_context.commandTimeoutMs,
                                                  QDeadlineTimer(QDeadlineTimer::Forever), this);
    // Connected before start(), so that a result given during start() is not missed.
    connect(operation, &wifiio::ModuleOperation::finished, this,
            [done](const platform::OperationResult &result) { done(resultOf(result, true)); });
    operation->start();
    return operation;
}

} // namespace bridge
