// A simulated relay board: the binary relay protocol on TCP and the board search on UDP.
#pragma once

#include "Device.h"

#include <QTimer>

namespace sim
{

// Command, reply and discovery bytes as the board's firmware uses them.
namespace board
{
constexpr char Switch = 0x03;     // 03 NN: toggle relay NN
constexpr char AllOff = 0x04;     // all relays and Normal off
constexpr char AllOn = 0x05;      // all relays and Normal on
constexpr char Status = 0x0A;     // relay bitmap query
constexpr char Bypass = 0x7C;     // toggle Bypass
constexpr char CountQuery = 0x7E; // relay-count query
constexpr char SwitchReply = char(0x83);
constexpr char AllOffReply = char(0x84);
constexpr char AllOnReply = char(0x85);
constexpr char StatusReply = char(0x8A);
constexpr char BypassOff = char(0xFB);
constexpr char BypassOn = char(0xFC);
constexpr char Voltage = char(0xFD);
constexpr char CountReply = char(0xFE);

constexpr int MaxRelays = 12;   // the bitmap of the status reply holds twelve
constexpr int ReplyLength = 64; // discovery reply; the program reads bytes 0..34
constexpr int VersionLow = 15, VersionHigh = 16;
constexpr int NameOffset = 19, NameLength = 16;

QByteArray searchRequest();     // FF 01 01 02
QByteArray searchReplyHeader(); // FF 24 01 00
} // namespace board

class RelayBoard : public Device
{
    Q_OBJECT

  public:
    // Defaults: name "SIM-BOARD", version 258, twelve relays, 127.0.0.2, ephemeral ports.
    explicit RelayBoard(QObject *parent = nullptr);

    void setName(const QByteArray &name) { m_name = name.left(board::NameLength); }
    QByteArray name() const { return m_name; }
    void setVersion(quint16 version) { m_version = version; }
    quint16 version() const { return m_version; }
    // The six bytes of the MAC in the search reply; empty: made from the address.
    void setMac(const QByteArray &mac) { m_mac = mac.left(6); }
    // The count the board reports (0..255). Relays 1..min(count, 12) exist and can switch.
    void setRelayCount(int count) { m_relayCount = std::clamp(count, 0, 255); }
    int relayCount() const { return m_relayCount; }

    bool relay(int n) const; // n = 1..12
    void setRelay(int n, bool on);
    quint16 relayBits() const { return m_relays; } // bit 0 = relay 1
    bool normal() const { return m_normal; }
    void setNormal(bool on) { m_normal = on; }
    bool bypass() const { return m_bypass; }
    void setBypass(bool on) { m_bypass = on; }

    // Pushes FD HH LL to every open connection now.
    void sendVoltage(quint16 volts);
    // With an interval > 0 the board pushes its voltage that often, as a board reporting on its
    // own.
    void setVoltage(quint16 volts) { m_voltage = volts; }
    quint16 voltage() const { return m_voltage; }
    void setVoltageReportInterval(int ms);

    QString label() const override;
    QString format(const QByteArray &bytes) const override;

  signals:
    void stateChanged(); // a command changed relays or modes

  protected:
    QList<QByteArray> takeCommands(QByteArray &buffer, bool flush) override;
    QByteArray answer(const QByteArray &command) override;
    bool isDiscoveryRequest(const QByteArray &datagram) const override;
    QByteArray discoveryReply() const override;

  private:
    int existingRelays() const { return std::min(m_relayCount, board::MaxRelays); }

    QByteArray m_name = "SIM-BOARD";

    QByteArray m_mac;
    quint16 m_version = 258;
    int m_relayCount = board::MaxRelays;
    quint16 m_relays = 0;
    bool m_normal = false;
    bool m_bypass = false;
    quint16 m_voltage = 220;
    QTimer m_voltageTimer;
};

} // namespace sim
