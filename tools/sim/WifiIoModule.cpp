// Firmware behaviour of the simulated Wi-Fi IO module.
#include "WifiIoModule.h"

#include <QRegularExpression>

namespace sim
{

namespace
{
const QByteArray CommandStart = "GPIO ";
const QByteArray ReadCommand = "GPIO READ";
// A command that is complete as it stands; anything else at the end of the input may still grow.
const QRegularExpression CompleteCommand(QStringLiteral("^GPIO (READ|\\d+ OUT [01])[\\r\\n ]*$"));
const QRegularExpression SetCommand(QStringLiteral("^GPIO (\\d+) OUT (\\d+)$"));
} // namespace

QByteArray module::searchRequest()
{
    return QByteArrayLiteral("HF-A11ASSISTHREAD");
}

int module::outputForPin(int pin)
{
    for (int i = 0; i < Outputs; ++i)
        if (OutputPins[i] == pin) return i + 1;
    return 0;
}

WifiIoModule::WifiIoModule(QObject *parent) : Device(parent)
{
    setAddress(QHostAddress(QStringLiteral("127.0.0.5")));
}

QByteArray WifiIoModule::mac() const
{
    if (!m_mac.isEmpty()) return m_mac;
    const quint32 ip = advertisedAddress().toIPv4Address();
    return QByteArray("020000") +
           QByteArray::number(ip & 0xFFFFFF, 16).rightJustified(6, '0').toUpper();
}

bool WifiIoModule::output(int n) const
{
    return n >= 1 && n <= module::Outputs && m_outputs[n - 1];
}

void WifiIoModule::setOutput(int n, bool on)
{
    if (n >= 1 && n <= module::Outputs) m_outputs[n - 1] = on;
}

bool WifiIoModule::input(int n) const
{
    return n >= 1 && n <= module::Inputs && m_inputs[n - 1];
}

void WifiIoModule::setInput(int n, bool on)
{
    if (n >= 1 && n <= module::Inputs) m_inputs[n - 1] = on;
}

QByteArray WifiIoModule::stateReport() const
{
    // Odd positions carry the states, each after a letter that names its slot: outputs read '1'
    // when on, inputs '0' when on (they are active low).
    const auto out = [this](int n) { return output(n) ? '1' : '0'; };
    const auto in = [this](int n) { return input(n) ? '0' : '1'; };
    QByteArray report;
    report.append('A').append(out(1));
    report.append('B').append(in(2));
    report.append('C').append(out(3));
    report.append('D').append(out(2));
    report.append('E').append(out(4));
    report.append('F').append(out(5));
    report.append('G').append(in(1));
    return report;
}

QString WifiIoModule::label() const
{
    return QStringLiteral("module %1 %2").arg(QString::fromLatin1(m_name), address().toString());
}

QString WifiIoModule::format(const QByteArray &bytes) const
{
    QString text;
    for (const char ch : bytes) {
        if (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\')
            text += QLatin1Char(ch);
        else
            text += QStringLiteral("\\x%1").arg(quint8(ch), 2, 16, QLatin1Char('0'));
    }
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QList<QByteArray> WifiIoModule::takeCommands(QByteArray &buffer, bool flush)
{
    // Commands have no terminator; each begins with "GPIO ", so one command runs up to the next
    // "GPIO ". The last one is taken when it is complete, or when nothing more came (flush).
    QList<QByteArray> commands;
    qsizetype start = 0;
    while (start < buffer.size()) {
        const qsizetype next = buffer.indexOf(CommandStart, start + 1);
        if (next < 0) {
            const QByteArray tail = buffer.mid(start);
            if (flush || CompleteCommand.match(QString::fromLatin1(tail)).hasMatch()) {
                commands.append(tail);
                start = buffer.size();
            }
            break;
        }
        commands.append(buffer.mid(start, next - start));
        start = next;
    }
    buffer.remove(0, start);
    return commands;
}

QByteArray WifiIoModule::answer(const QByteArray &command)
{
    const QByteArray text = command.trimmed();
    if (text == ReadCommand) return stateReport();
    const auto match = SetCommand.match(QString::fromLatin1(text));
    if (!match.hasMatch()) return {}; // not a command this module knows: no answer
    // Every pin is acknowledged; only the five output pins change anything.
    const int n = module::outputForPin(match.captured(1).toInt());
    const QString value = match.captured(2);
    if (n > 0 && (value == QLatin1String("0") || value == QLatin1String("1"))) {
        setOutput(n, value == QLatin1String("1"));
        emit stateChanged();
    }
    return text + " OK";
}

bool WifiIoModule::isDiscoveryRequest(const QByteArray &datagram) const
{
    return datagram.startsWith(module::searchRequest());
}

QByteArray WifiIoModule::discoveryReply() const
{
    return advertisedAddress().toString().toLatin1() + ',' + mac() + ',' + m_name;
}

} // namespace sim
