// The relay board's wire format as pure functions: the command frames the panels send, the
// reading of one received block as one reply, and the hexadecimal echo of a block.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace boardlink
{

// Command codes (program to board).
namespace cmd
{
inline constexpr quint8 Switch = 0x03;      // 03 NN: relay NN
inline constexpr quint8 NormalOff = 0x04;   // sent while the panel marks Normal on
inline constexpr quint8 NormalOn = 0x05;    // sent while the panel marks Normal off
inline constexpr quint8 Bypass = 0x7C;      // toggles Bypass on the board
inline constexpr quint8 CountQuery = 0x7E;  // first poll of a panel
inline constexpr quint8 StatusQuery = 0x0A; // every later poll
} // namespace cmd

// Reply codes (board to program): most are a command code with bit 7 set.
namespace reply
{
inline constexpr quint8 Switch = 0x83; // 83 NN SS
inline constexpr quint8 AllOff = 0x84; // 84 00
inline constexpr quint8 AllOn = 0x85;  // 85 01
inline constexpr quint8 Status = 0x8A; // 8A B1 [B2]
inline constexpr quint8 BypassOff = 0xFB;
inline constexpr quint8 BypassOn = 0xFC;
inline constexpr quint8 Voltage = 0xFD; // FD HH LL, only as a block of exactly this length
inline constexpr quint8 Count = 0xFE;   // FE CC

inline constexpr int SwitchLength = 3;
inline constexpr int AllLength = 2;
inline constexpr quint8 AllOffField = 0x00;
inline constexpr quint8 AllOnField = 0x01;
inline constexpr quint8 RelayOnState = 0x01; // any other state byte means off
inline constexpr int StatusShortLength = 2;  // relays 1 to 8 only
inline constexpr int StatusLength = 3;
inline constexpr int VoltageLength = 3;
inline constexpr int CountLength = 2;
} // namespace reply

inline constexpr int kFirstRelay = 1;
inline constexpr int kRelayCount = 12; // relay images on a panel

// Command frames, each handed to the socket in one piece.
QByteArray switchFrame(int relay); // 03 NN; relay 1..12
QByteArray normalOffFrame();       // 04
QByteArray normalOnFrame();        // 05
QByteArray bypassFrame();          // 7C
QByteArray countQueryFrame();      // 7E
QByteArray statusQueryFrame();     // 0A

// Replies as read from one block. Bytes past those a code uses are not read.
struct RelayReply { // 83: relay n shown on or off
    int relay = 0;
    bool on = false;
};
struct AllRelaysReply { // 84 00 (all off, Normal off) or 85 01 (all on, Normal on)
    bool on = false;
};
struct StatusReply { // 8A: relays 1..8 from low; 9..12 from high when the block has it
    quint8 low = 0;
    std::optional<quint8> high;
};
struct BypassReply { // FB off, FC on
    bool on = false;
};
struct VoltageReply { // FD: volts, high byte first
    quint16 volts = 0;
};
struct CountReply { // FE: relays on the board, 0..255
    quint8 count = 0;
};
// monostate: a block that changes nothing on the panel (unknown code, wrong field, too short).
using Reply = std::variant<std::monostate, RelayReply, AllRelaysReply, StatusReply, BypassReply,
                           VoltageReply, CountReply>;

Reply decodeReply(const QByteArray &block);

// What a reply does to a panel, in the order it is done: relay marks one by one, then the
// Normal mark, the Bypass mark, the voltage caption and the relay count.
struct ReplyEffect {
    QList<std::pair<int, bool>> relays; // (relay number, on)
    std::optional<bool> normal;
    std::optional<bool> bypass;
    std::optional<quint16> volts;
    std::optional<quint8> relayCount;
};
ReplyEffect effectOf(const Reply &reply);

// value (0..255) as upper-case hexadecimal, "0"-padded in front to width digits.
QString ByteToHex(int value, int width);
// " 0x8A 0x05 0x00": every byte of the block, each with a blank in front.
QString echoText(QByteArrayView block);
inline constexpr qsizetype kEchoCharsPerByte = 5; // " 0xHH"
// The one-line echo shows at most this many bytes of a block. A reply is 1 to 3 bytes; a block
// of megabytes (a board gone wild) would otherwise be turned into text five times its size and
// hold up the window while nobody could read it. The line box shows the end of its text anyway.
inline constexpr qsizetype kEchoMaxBytes = 1024;
// echoText of the block's last kEchoMaxBytes bytes: the whole block for any real reply.
QString echoLine(const QByteArray &block);
// "Voltage: 220 V"
QString voltageCaption(quint16 volts);

} // namespace boardlink
