// The Wi-Fi IO window's module link as a view over the module session: the status picture and
// its Tag, the status line, the output and input pictures, the run buttons and their counters.
// Connecting, the one pending command and its retry, the poll and the runs are the session's.
#include "Form1.h"

#include "platform/Controls.h"
#include "platform/Pictures.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"

#include <QLineEdit>

namespace wifiio
{
using namespace platform;

namespace
{
const QString kReconnecting = QStringLiteral("连接不正常，正尝试重新连接");
const QString kConnected = QStringLiteral("Connected");
const QString kTagOn = QStringLiteral("0"); // an image's Tag while it shows on
const QString kTagOff = QStringLiteral("1");
const QString kRunOn = QStringLiteral("on");
const QString kRunOff = QStringLiteral("off");
} // namespace

void Form1::wireSession()
{
    const int index = 0;
    m_session = new ModuleSession(
        Winsocket[index], {Timer_SocketRead[index], TimerResend[index], Timer_autosend[index]},
        this);
    // The window reads every arrival as one reply, and its endpoint comes from its text boxes
    // at each connect; until then the socket has none.
    m_session->setFraming(ModuleFraming::PerArrival);
    m_session->setEndpoint(QString(), 0);
    connect(m_session, &ModuleSession::aboutToConnect, this,
            [this, index] { showConnectAction(index); });
    connect(m_session, &ModuleSession::linkChanged, this,
            [this, index](bool connected) { showLink(index, connected); });
    connect(m_session, &ModuleSession::errorOccurred, this,
            [this, index](const platform::SocketError &error) {
                // Index, number and description run together: "010061Connection is ...".
                AppendLog(QString::number(index) + QString::number(error.number()) +
                              error.description(),
                          2);
            });
    connect(m_session, &ModuleSession::reconnecting, this, [this] { AppendLog(kReconnecting, 2); });
    connect(m_session, &ModuleSession::pendingCommandChanged, this,
            [this, index](const QByteArray &text) {
                setTag(TimerResend[index], QString::fromLocal8Bit(text));
            });
    connect(m_session, &ModuleSession::acknowledged, this,
            [this, index](const Acknowledgement &ack) { showAcknowledgement(ack, index); });
    connect(m_session, &ModuleSession::stateReported, this,
            [this, index](const StateReport &report) { showReport(report, index); });
    // Each run counts its steps on its own button; the buttons and the poll come back at its end.
    connect(m_session, &ModuleSession::runStepped, this, [this](bool on, int next) {
        setTag(on ? CommandAllon[0] : CommandAlloff[0], QString::number(next));
    });
    connect(m_session, &ModuleSession::runFinished, this, [this] { CommandEnable(); });

    m_search = new ModuleSearch(Winsocket_search, this);
    m_search->setLocalIp(m_options.localIp);
    m_search->setTargetPort(m_options.discoveryPort);
    m_search->setLocalPort(m_options.discoveryLocalPort);
    m_search->setLocalPortFallback(false);
    m_search->setTimeout(0); // replies are listed until the next search
    connect(m_search, &ModuleSearch::replyReceived, this,
            [this](const FoundModule &module) { List1->addRow(module.row); });
}

void Form1::ImageStatus_Click(int)
{
    m_session->toggleLink();
}

void Form1::showConnectAction(int index)
{
    ImageControl *status = ImageStatus[index];
    if (status) status->loadAppPicture(QString::fromLatin1(kPictureRun));
    // A port text that is no whole port number leaves the port as it was.
    long long port = 0;
    if (!parseWholeNumber(TextPort[index]->text(), &port) || port < 0 || port > 65535)
        port = m_session->port();
    m_session->setEndpoint(TextIp[index]->text(), quint16(port));
}

void Form1::showLink(int index, bool connected)
{
    ImageControl *status = ImageStatus[index];
    if (!status) return;
    if (connected) {
        status->loadAppPicture(QString::fromLatin1(kPictureStop));
        setTag(status, QStringLiteral("1"));
        AppendLog(kConnected, 2);
    } else {
        status->loadAppPicture(QString::fromLatin1(kPictureRun));
        setTag(status, QStringLiteral("0"));
    }
}

void Form1::SendCommand(int, const QString &text)
{
    m_session->sendCommand(text.toLocal8Bit());
}

void Form1::ImageButton_Click(int k, int index)
{
    ImageControl *img = outputImage(k, index);
    LabelControl *label = outputLabel(k, index);
    if (!img || !label) return;
    // The picture changes only when the module confirms.
    SendCommand(index, QString::fromLatin1(outputCommand(tag(label), tag(img))));
}

void Form1::ledon(ImageControl *image)
{
    if (!image || tagValue(image) != 1) return;
    setTag(image, kTagOn);
    image->loadAppPicture(QString::fromLatin1(kPictureOn));
}

void Form1::ledoff(ImageControl *image)
{
    if (!image || tagValue(image) != 0) return;
    setTag(image, kTagOff);
    image->loadAppPicture(QString::fromLatin1(kPictureOff));
}

ImageControl *Form1::elementImage(Element element, int index) const
{
    if (const int k = outputNumber(element)) return outputImage(k, index);
    return inputImage(inputNumber(element), index);
}

void Form1::showAcknowledgement(const Acknowledgement &ack, int index)
{
    AppendLog(ack.text, 2);
    if (!ack.statusOk || ack.output == 0) return;
    ImageControl *img = outputImage(ack.output, index);
    ack.on ? ledon(img) : ledoff(img);
}

void Form1::showReport(const StateReport &report, int index)
{
    for (const ElementState &s : report.states) {
        ImageControl *img = elementImage(s.element, index);
        s.on ? ledon(img) : ledoff(img);
    }
}

// ---- All on / all off

void Form1::CommandAllon_Click(int index)
{
    setTag(Timer_autosend[index], kRunOn);
    m_session->startRun(true);
    CommandFordidden();
}

void Form1::CommandAlloff_Click(int index)
{
    setTag(Timer_autosend[index], kRunOff);
    m_session->startRun(false);
    CommandFordidden();
}

void Form1::CommandFordidden()
{
    // No poll between the commands of a run, and no second run.
    Timer_SocketRead[0]->setEnabled(false);
    CommandAllon[0]->setEnabled(false);
    CommandAlloff[0]->setEnabled(false);
}

void Form1::CommandEnable()
{
    CommandAllon[0]->setEnabled(true);
    CommandAlloff[0]->setEnabled(true);
    Timer_SocketRead[0]->setEnabled(true);
}

} // namespace wifiio
