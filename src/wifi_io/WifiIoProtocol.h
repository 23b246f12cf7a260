// The Wi-Fi IO module's wire formats as pure functions: discovery, text commands, replies.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <variant>

namespace wifiio
{

// Discovery: one UDP datagram with this text, no terminator, to the own subnet's .255.
inline constexpr char kDiscoveryText[] = "HF-A11ASSISTHREAD";
inline constexpr quint16 kDiscoveryPort = 48899;

// Where a module listens when it runs its own access point; the window's start values.
inline constexpr char kDefaultModuleAddress[] = "10.10.100.254";
inline constexpr quint16 kDefaultModulePort = 8899;

// Pin table filled by the window's iobuf_init. The all-on/all-off runs use indexes 2 to 6
// (pins 3, 5, 6, 8, 9); the pins at 0 and 1 are never addressed.
inline constexpr std::array<const char *, 7> iobuf{"4", "10", "3", "5", "6", "8", "9"};
inline constexpr int kSequenceFirstIndex = 2;
inline constexpr int kSequenceLastIndex = 6;

// GPIO pin of each output, index 0 = output 1. Note outputs 2 and 3 are not in pin order.
inline constexpr int kOutputCount = 5;
inline constexpr std::array<const char *, kOutputCount> outputPins{"3", "6", "5", "8", "9"};

// Reply forms.
inline constexpr int kAcknowledgementFields = 5;
inline constexpr int kStateReportLength = 14;
inline constexpr char kStatusOk[] = "OK";

// "a.b.c.d" -> "a.b.c.255", whatever the network mask. Empty when localIp is not a dotted
// IPv4 address (no address known): the search then sends nothing.
QString discoveryTarget(const QString &localIp);

// The request payload, the 17 bytes of kDiscoveryText.
QByteArray discoveryRequest();

// The search socket listens on the port it broadcasts to, so it hears its own request.
bool isOwnDiscoveryEcho(const QByteArray &datagram);

// Commands: plain ASCII, sent as they are with no line end or framing.
QByteArray outputCommand(const QString &pin, const QString &value); // "GPIO 6 OUT 1"
QByteArray allOnStep(const QString &pin);                           // "GPIO <pin> OUT 1"
QByteArray allOffStep(const QString &pin);                          // "GPIO <pin> OUT 0"
QByteArray readCommand();                                           // "GPIO READ"

// Output number 1..5 for a pin text, 0 when no output has that pin ("4", "10", "7" ...).
int outputForPin(const QString &pin);

// Pin text of output 1..5; empty for any other number.
QString outputPin(int output);

// A device-list row is "ip,mac,name"; the address is field 0, the whole row without a comma.
QString ipFromRow(const QString &row);

// Reply bytes as text, one character per byte, so lengths are byte counts and nothing a
// module sends can fail to decode.
QString replyText(const QByteArray &bytes);

// Form 1: five blank-separated fields, e.g. "GPIO 6 OUT 1 OK".
struct Acknowledgement {
    QString pin;    // field 1
    QString value;  // field 3
    QString status; // field 4
    QString text;   // the whole reply, for the status line
    bool statusOk =
        false;       // status is exactly "OK"; otherwise the reply only goes to the status line
    bool on = false; // value reads as the number 1
    int output = 0;  // outputForPin(pin)
};

// Form 2: fourteen characters without a blank; states at the odd positions.
enum class Element { Output1, Input2, Output2, Output3, Output4, Output5, Input1 };

struct ElementState {
    Element element;
    bool on;
};

struct StateReport {
    // In the order the window applies them: output 1, input 2, output 2, output 3, output 4,
    // output 5, input 1.
    std::array<ElementState, 7> states;
};

struct Unrecognised {
};

using Reply = std::variant<Unrecognised, Acknowledgement, StateReport>;

// One read of the link, handled by itself: nothing is carried over between reads and no
// line end is looked for. Comparisons are exact and case-sensitive.
Reply parseReply(const QString &text);

// 1..5 for an output element, 0 for an input.
int outputNumber(Element element);
// 1..2 for an input element, 0 for an output.
int inputNumber(Element element);

} // namespace wifiio
