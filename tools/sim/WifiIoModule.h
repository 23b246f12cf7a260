// A simulated Wi-Fi IO module: GPIO text commands on TCP and the module search on UDP.
#pragma once

#include "Device.h"

namespace sim
{

namespace module
{
QByteArray searchRequest(); // "HF-A11ASSISTHREAD", 17 bytes
constexpr int Outputs = 5;
constexpr int Inputs = 2;
constexpr int ReportLength = 14;
// GPIO pin of outputs 1..5.
constexpr int OutputPins[Outputs] = {3, 6, 5, 8, 9};
int outputForPin(int pin); // 1..5, or 0 for a pin that is no output
} // namespace module

class WifiIoModule : public Device
{
    Q_OBJECT

  public:
    // Defaults: name "SIM-IO", a MAC made from the address, 127.0.0.5, ephemeral ports,
    // outputs and inputs off.
    explicit WifiIoModule(QObject *parent = nullptr);

    void setName(const QByteArray &name) { m_name = name; }
    QByteArray name() const { return m_name; }
    void setMac(const QByteArray &mac) { m_mac = mac; } // empty: made from the address
    QByteArray mac() const;

    bool output(int n) const; // n = 1..5
    void setOutput(int n, bool on);
    bool input(int n) const; // n = 1..2
    void setInput(int n, bool on);
    // The 14 characters answered to "GPIO READ".
    QByteArray stateReport() const;

    QString label() const override;
    QString format(const QByteArray &bytes) const override;

  signals:
    void stateChanged(); // a command changed an output

  protected:
    QList<QByteArray> takeCommands(QByteArray &buffer, bool flush) override;
    QByteArray answer(const QByteArray &command) override;
    bool isDiscoveryRequest(const QByteArray &datagram) const override;
    QByteArray discoveryReply() const override;

  private:
    QByteArray m_name = "SIM-IO";
    QByteArray m_mac;
    bool m_outputs[module::Outputs] = {};
    bool m_inputs[module::Inputs] = {};
};

} // namespace sim
