// The Wi-Fi IO window's module link: connect and disconnect, commands with one retry, the poll,
// output clicks, the replies on the output and input pictures, and the all-on/all-off runs.
#include "Form1.h"

#include "platform/Controls.h"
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
constexpr int kRunEnd = kSequenceLastIndex + 1;
} // namespace

void Form1::ImageStatus_Click(int index)
{
    ImageControl *status = ImageStatus[index];
    SocketControl *link = Winsocket[index];
    if (!status || !link) return;
    if (tag(status) == QLatin1String("1")) {
        link->Close();
        status->loadAppPicture(QStringLiteral("run.jpg"));
        setTag(status, QStringLiteral("0"));
        return;
    }
    status->loadAppPicture(QStringLiteral("run.jpg"));
    if (link->State() == SocketControl::StateConnected) return;
    // The link is not closed first: Connect starts a new attempt from any state.
    link->setProtocol(SocketControl::ProtocolTcp);
    link->setRemoteHost(TextIp[index]->text());
    long long port = 0;
    // A port text that is no whole port number leaves the port as it was.
    if (parseWholeNumber(TextPort[index]->text(), &port) && port >= 0 && port <= 65535)
        link->setRemotePort(int(port));
    link->Connect();
}

void Form1::Winsocket_Connect(int index)
{
    if (ImageControl *status = ImageStatus[index]) {
        status->loadAppPicture(QStringLiteral("stop.jpg"));
        setTag(status, QStringLiteral("1"));
    }
    AppendLog(kConnected, 2);
}

void Form1::Winsocket_Error(int index, int number, const QString &description)
{
    // Index, number and description run together: "010061Connection is forcefully rejected".
    AppendLog(QString::number(index) + QString::number(number) + description, 2);
}

void Form1::SendCommand(int index, const QString &text)
{
    SocketControl *link = Winsocket[index];
    if (!link) return;
    if (link->State() == SocketControl::StateConnected) {
        link->SendData(text);
        return;
    }
    // Only the latest command waits for the retry.
    AppendLog(kReconnecting, 2);
    setTag(TimerResend[index], text);
    TimerResend[index]->setEnabled(true);
    ImageStatus_Click(index);
}

void Form1::TimerResend_Timer(int index)
{
    TimerControl *timer = TimerResend[index];
    timer->setEnabled(false);
    const QString pending = tag(timer);
    if (pending.isEmpty()) return;
    SendCommand(index, pending);
    // A retry that found the link down again is not kept: the command is dropped.
    setTag(timer, QString());
}

void Form1::Timer_SocketRead_Timer(int index)
{
    SocketControl *link = Winsocket[index];
    if (link && link->State() == SocketControl::StateConnected)
        SendCommand(index, QString::fromLatin1(readCommand()));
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
    image->loadAppPicture(QStringLiteral("on.jpg"));
}

void Form1::ledoff(ImageControl *image)
{
    if (!image || tagValue(image) != 0) return;
    setTag(image, kTagOff);
    image->loadAppPicture(QStringLiteral("off.jpg"));
}

ImageControl *Form1::elementImage(Element element, int index) const
{
    if (const int k = outputNumber(element)) return outputImage(k, index);
    return inputImage(inputNumber(element), index);
}

void Form1::Winsocket_DataArrival(int index)
{
    SocketControl *link = Winsocket[index];
    if (!link) return;
    // Each read is taken by itself; nothing carries over to the next one.
    const Reply reply = parseReply(replyText(link->GetData()));
    if (const auto *ack = std::get_if<Acknowledgement>(&reply)) {
        AppendLog(ack->text, 2);
        if (!ack->statusOk || ack->output == 0) return;
        ImageControl *img = outputImage(ack->output, index);
        ack->on ? ledon(img) : ledoff(img);
    } else if (const auto *report = std::get_if<StateReport>(&reply)) {
        for (const ElementState &s : report->states) {
            ImageControl *img = elementImage(s.element, index);
            s.on ? ledon(img) : ledoff(img);
        }
    }
}

// ---- All on / all off

void Form1::CommandAllon_Click(int index)
{
    setTag(Timer_autosend[index], kRunOn);
    Timer_autosend[index]->setEnabled(true);
    CommandFordidden();
}

void Form1::CommandAlloff_Click(int index)
{
    setTag(Timer_autosend[index], kRunOff);
    Timer_autosend[index]->setEnabled(true);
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

void Form1::Timer_autosend_Timer(int index)
{
    const QString direction = tag(Timer_autosend[index]);
    if (direction == kRunOn)
        runStep(CommandAllon[0], true);
    else if (direction == kRunOff)
        runStep(CommandAlloff[0], false);
    else
        Timer_autosend[index]->setEnabled(false);
}

void Form1::runStep(ButtonControl *counter, bool on)
{
    // The button's Tag is the next pin table index of its run.
    const int k = int(tagValue(counter));
    const bool inRange = k >= kSequenceFirstIndex && k <= kSequenceLastIndex;
    if (inRange) {
        const QString pin = m_iobuf[std::size_t(k)];
        SendCommand(0, QString::fromLatin1(on ? allOnStep(pin) : allOffStep(pin)));
    }
    const int next = inRange ? k + 1 : kRunEnd; // a counter out of range ends the run
    setTag(counter, QString::number(next));
    if (next == kRunEnd) {
        setTag(counter, QString::number(kSequenceFirstIndex));
        Timer_autosend[0]->setEnabled(false);
        CommandEnable();
    }
}

} // namespace wifiio
