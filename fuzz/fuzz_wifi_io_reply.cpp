// Fuzz target: one read of the Wi-Fi IO module's link, as text, through the reply reader.
#include "FuzzCheck.h"
#include "WifiIoProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace wifiio;

// Turns the input into text once, parses that text, and checks the result against facts worked out
// from the text itself. The blank count and the length alone must decide which of the three
// outcomes the parser gives; the raw bytes are then used again for the echo test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = replyText(bytes);

    // One character per byte, so lengths and positions count bytes.
    FUZZ_CHECK(text.size() == bytes.size());
    // The cast matters where char is signed: byte 0xFF must compare as 255, not -1.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        FUZZ_CHECK(text[i].unicode() == quint8(bytes[i]));

    const Reply reply = parseReply(text);
    const qsizetype blanks = text.count(u' ');

    if (const auto *ack = std::get_if<Acknowledgement>(&reply)) {
        FUZZ_CHECK(blanks == kAcknowledgementFields - 1);
        // split keeps empty parts, so two blanks in a row give an empty field and the indexes
        // below still hold.
        const QStringList f = text.split(u' ');
        FUZZ_CHECK(ack->text == text);
        FUZZ_CHECK(ack->pin == f[1] && ack->value == f[3] && ack->status == f[4]);
        FUZZ_CHECK(ack->statusOk == (f[4] == QLatin1String(kStatusOk)));
        FUZZ_CHECK(ack->output >= 0 && ack->output <= kOutputCount);
        if (ack->output != 0) FUZZ_CHECK(outputPin(ack->output) == ack->pin);
        // Other values, such as "2", are left unchecked.
        if (ack->value == QLatin1String("1")) FUZZ_CHECK(ack->on);
        if (ack->value == QLatin1String("0") || ack->value.isEmpty()) FUZZ_CHECK(!ack->on);
    } else if (const auto *report = std::get_if<StateReport>(&reply)) {
        FUZZ_CHECK(blanks == 0 && text.size() == kStateReportLength);
        // Each element once; outputs read "1" as on, inputs "0".
        int outputs = 0, inputs = 0;
        for (const ElementState &s : report->states) {
            const int out = outputNumber(s.element);
            const int in = inputNumber(s.element);
            FUZZ_CHECK((out != 0) != (in != 0));
            if (out != 0) outputs |= 1 << out;
            if (in != 0) inputs |= 1 << in;
        }
        // Outputs 1 to 5 set bits 1 to 5, inputs 1 and 2 set bits 1 and 2; a missing element
        // leaves its bit clear.
        FUZZ_CHECK(outputs == 0b111110 && inputs == 0b110);
        // Element k reads character 2k + 1, so element 6 reads character 13.
        FUZZ_CHECK(report->states[0].on == (text[1] == u'1'));
        FUZZ_CHECK(report->states[1].on == (text[3] == u'0'));
        FUZZ_CHECK(report->states[6].on == (text[13] == u'0'));
    } else {
        FUZZ_CHECK(blanks != kAcknowledgementFields - 1);
        FUZZ_CHECK(blanks != 0 || text.size() != kStateReportLength);
    }

    // Only the window's own request is its echo.
    FUZZ_CHECK(isOwnDiscoveryEcho(bytes) == (bytes == QByteArray(kDiscoveryText)));
    return 0;
}
