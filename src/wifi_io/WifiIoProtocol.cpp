// The Wi-Fi IO module's wire formats as pure functions: discovery, text commands, replies.
#include "WifiIoProtocol.h"

#include <QStringList>

namespace wifiio
{

namespace
{

constexpr char kCommandPrefix[] = "GPIO ";
constexpr char kOutInfix[] = " OUT ";
constexpr char kReadCommand[] = "GPIO READ";
constexpr char kValueOn[] = "1";
constexpr char kValueOff[] = "0";
constexpr char kBroadcastPart[] = "255";
constexpr int kIpv4Parts = 4;

// Acknowledgement field positions.
constexpr int kAckPinField = 1;
constexpr int kAckValueField = 3;
constexpr int kAckStatusField = 4;

// Where each element's state sits in a report, in the order the window applies them, and
// the character that means "on": "1" for an output, "0" for an input. Output 2 (pin 6) sits at 7
// and output 3 (pin 5) at 5.
struct ReportSlot {
    Element element;
    int position;
    QChar onChar;
};

constexpr std::array<ReportSlot, 7> kReportSlots{{
    {Element::Output1, 1, u'1'},
    {Element::Input2, 3, u'0'},
    {Element::Output2, 7, u'1'},
    {Element::Output3, 5, u'1'},
    {Element::Output4, 9, u'1'},
    {Element::Output5, 11, u'1'},
    {Element::Input1, 13, u'0'},
}};

bool isIpv4Part(const QString &part)
{
    if (part.isEmpty() || part.size() > 3) return false;
    for (QChar c : part) {
        if (c < u'0' || c > u'9') return false;
    }
    return part.toInt() <= 255;
}

// The value is read as a number, so "01" and "1.0" confirm "on" like "1". A value that is
// not a number as a whole ("abc", "1x", empty) counts as no number and shows the output off:
// the module has not confirmed "on", and every number other than 1 is shown off as well.
bool valueIsOne(const QString &value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok && number == 1.0;
}

QByteArray gpioOut(const QString &pin, const QByteArray &value)
{
    return QByteArray(kCommandPrefix) + pin.toLatin1() + kOutInfix + value;
}

} // namespace

QString discoveryTarget(const QString &localIp)
{
    QStringList parts = localIp.split(u'.');
    if (parts.size() != kIpv4Parts) return {};
    for (const QString &part : parts) {
        if (!isIpv4Part(part)) return {};
    }
    parts[kIpv4Parts - 1] = QString::fromLatin1(kBroadcastPart);
    return parts.join(u'.');
}

QByteArray discoveryRequest()
{
    return QByteArray(kDiscoveryText);
}

bool isOwnDiscoveryEcho(const QByteArray &datagram)
{
    return datagram == kDiscoveryText;
}

QByteArray outputCommand(const QString &pin, const QString &value)
{
    return gpioOut(pin, value.toLatin1());
}

QByteArray allOnStep(const QString &pin)
{
    return gpioOut(pin, kValueOn);
}

QByteArray allOffStep(const QString &pin)
{
    return gpioOut(pin, kValueOff);
}

QByteArray readCommand()
{
    return QByteArray(kReadCommand);
}

int outputForPin(const QString &pin)
{
    for (int i = 0; i < kOutputCount; ++i) {
        if (pin == QLatin1String(outputPins[i])) return i + 1;
    }
    return 0;
}

QString outputPin(int output)
{
    if (output < 1 || output > kOutputCount) return {};
    return QString::fromLatin1(outputPins[output - 1]);
}

QString ipFromRow(const QString &row)
{
    return row.section(u',', 0, 0);
}

QString replyText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

Reply parseReply(const QString &text)
{
    // Two blanks in a row give an empty field, so such a reply has the wrong field count.
    const QStringList fields = text.split(u' ', Qt::KeepEmptyParts);

    if (fields.size() == kAcknowledgementFields) {
        Acknowledgement ack;
        ack.pin = fields[kAckPinField];
        ack.value = fields[kAckValueField];
        ack.status = fields[kAckStatusField];
        ack.text = text;
        ack.statusOk = ack.status == QLatin1String(kStatusOk);
        ack.on = valueIsOne(ack.value);
        ack.output = outputForPin(ack.pin);
        return ack;
    }

    if (fields.size() == 1 && text.size() == kStateReportLength) {
        StateReport report{};
        for (std::size_t i = 0; i < kReportSlots.size(); ++i) {
            const ReportSlot &slot = kReportSlots[i];
            report.states[i] = {slot.element, text.at(slot.position) == slot.onChar};
        }
        return report;
    }

    return Unrecognised{};
}

int outputNumber(Element element)
{
    switch (element) {
    case Element::Output1:
        return 1;
    case Element::Output2:
        return 2;
    case Element::Output3:
        return 3;
    case Element::Output4:
        return 4;
    case Element::Output5:
        return 5;
    case Element::Input1:
    case Element::Input2:
        return 0;
    }
    return 0;
}

int inputNumber(Element element)
{
    switch (element) {
    case Element::Input1:
        return 1;
    case Element::Input2:
        return 2;
    default:
        return 0;
    }
}

} // namespace wifiio
