// The Wi-Fi IO window: one module's outputs, inputs and link, the module search list, the help
// text and the status line. Opened instead of the network-controller window by --wifi-io.
#pragma once

#include "ModuleSearch.h"
#include "ModuleSession.h"
#include "WifiIoProtocol.h"
#include "locale/WindowShell.h"
#include "platform/ControlFamily.h"

#include <QString>

#include <array>
#include <functional>

class QLineEdit;
class QTimer;

namespace platform
{
class ButtonControl;
class FrameControl;
class ImageControl;
class LabelControl;
class ListControl;
class SocketControl;
class TimerControl;
} // namespace platform

namespace wifiio
{

// Every endpoint the window talks to. The defaults are the real ones; tests point them at
// loopback and ephemeral ports.
struct Form1Options {
    // Own address the search broadcast is derived from; empty: every adapter of this computer,
    // each searched at its own subnet's broadcast address.
    QString localIp;
    quint16 discoveryPort = kDiscoveryPort;      // where the search request goes
    quint16 discoveryLocalPort = kDiscoveryPort; // where the search socket listens
    QString moduleAddress = QString::fromLatin1(kDefaultModuleAddress); // start text of TextIp
    QString modulePort = QString::number(kDefaultModulePort);           // start text of TextPort
    // What closing the window does last. Empty: QCoreApplication::quit(), which ends the program.
    std::function<void()> endProgram;
};

class Form1 : public loc::WindowShell
{
    Q_OBJECT
  public:
    // What the status line and the address box keep of a longer text.
    static constexpr int kStatusLineMaxChars = 256;
    static constexpr int kAddressMaxChars = 253;

    explicit Form1(Form1Options options = {}, QWidget *parent = nullptr);
    ~Form1() override;

    // Public window operations.
    void iobuf_init();
    void CommandEnable();
    void CommandFordidden();
    void ledon(platform::ImageControl *image);
    void ledoff(platform::ImageControl *image);
    // Mode 2 replaces the status line, mode 1 adds a line to the log, any other mode replaces
    // the log.
    void AppendLog(const QString &text, int mode) override;
    void ApplyLanguage() override;
    void SendCommand(int index, const QString &text);
    // Searches a typed address or CIDR range (up to /22) by unicast, paced; a bad entry gets a
    // message box and sends nothing. Returns whether the search started.
    bool searchAddress(const QString &input);
    // What the last search sent to, as the log names it when nothing answers.
    QString searchTried() const;

    // The pin table as filled by iobuf_init.
    const std::array<QString, 7> &iobuf() const { return m_iobuf; }

    // Output k (1..5) and input k (1..2) of panel member index, nullptr for other numbers.
    platform::ImageControl *outputImage(int k, int index = 0) const;
    platform::LabelControl *outputLabel(int k, int index = 0) const;
    platform::ImageControl *inputImage(int k, int index = 0) const;

    // Controls, named as the window knows them.
    platform::FrameControl *Frame2 = nullptr;
    platform::ButtonControl *Command_search = nullptr;
    platform::ButtonControl *Command_openweb = nullptr;
    platform::ControlFamily<platform::LabelControl> Label2;
    platform::ListControl *List1 = nullptr;
    platform::SocketControl *Winsocket_search = nullptr;
    platform::FrameControl *Frame3 = nullptr;
    QLineEdit *TextReceive = nullptr;

    // The module panel: every control is member 0 of its own family.
    platform::ControlFamily<platform::FrameControl> Frameio;
    platform::ControlFamily<platform::FrameControl> FrameInfo;
    platform::ControlFamily<platform::LabelControl> LabelIp;
    platform::ControlFamily<QLineEdit> TextIp;
    platform::ControlFamily<platform::LabelControl> LabelPort;
    platform::ControlFamily<QLineEdit> TextPort;
    platform::ControlFamily<platform::ImageControl> ImageStatus;
    platform::ControlFamily<platform::FrameControl> Frame_input;
    platform::ControlFamily<platform::ImageControl> ImageInput1;
    platform::ControlFamily<platform::ImageControl> ImageInput2;
    platform::ControlFamily<platform::LabelControl> LabelInput1;
    platform::ControlFamily<platform::LabelControl> LabelInput2;
    platform::ControlFamily<platform::FrameControl> Frame_output;
    platform::ControlFamily<platform::ImageControl> ImageButton1;
    platform::ControlFamily<platform::ImageControl> ImageButton2;
    platform::ControlFamily<platform::ImageControl> ImageButton3;
    platform::ControlFamily<platform::ImageControl> ImageButton4;
    platform::ControlFamily<platform::ImageControl> ImageButton5;
    platform::ControlFamily<platform::LabelControl> Labeltext1;
    platform::ControlFamily<platform::LabelControl> Labeltext2;
    platform::ControlFamily<platform::LabelControl> Labeltext3;
    platform::ControlFamily<platform::LabelControl> Labeltext4;
    platform::ControlFamily<platform::LabelControl> Labeltext5;
    platform::ControlFamily<platform::ButtonControl> CommandAllon;
    platform::ControlFamily<platform::ButtonControl> CommandAlloff;
    platform::ControlFamily<platform::SocketControl> Winsocket;
    platform::ControlFamily<platform::TimerControl> Timer_SocketRead;
    platform::ControlFamily<platform::TimerControl> TimerResend;
    platform::ControlFamily<platform::TimerControl> Timer_autosend;

  signals:
    // Every AppendLog call, also one that repeats the text already shown.
    void logWritten(const QString &text, int mode);

  protected:
    void unloadWindow() override;

  private:
    // Building (Form1.cpp).
    void buildControls();
    void buildPanel(QWidget *surface);
    void connectHandlers();

    // Shell (Form1.cpp).
    void Form_Load();
    void Command_search_Click();
    void Command_openweb_Click();
    void Label2_Click(int index);
    void List1_Click();
    void MenuSearchAddress_Click();
    // Clears the list and sends the request to `hosts` (empty: the search's own targets, each
    // adapter's subnet broadcast), paced when `paced`.
    void startModuleSearch(const QStringList &hosts, bool paced);
    void searchWait_Timer();

    // Link, outputs and inputs (Form1Link.cpp): the view over the module session.
    void wireSession();
    void ImageStatus_Click(int index);
    void showConnectAction(int index);
    void showLink(int index, bool connected);
    void showAcknowledgement(const Acknowledgement &ack, int index);
    void showReport(const StateReport &report, int index);
    void ImageButton_Click(int k, int index);
    void CommandAllon_Click(int index);
    void CommandAlloff_Click(int index);
    platform::ImageControl *elementImage(Element element, int index) const;

    Form1Options m_options;
    ModuleSession *m_session = nullptr; // on Winsocket and the three timers of member 0
    ModuleSearch *m_search = nullptr;   // on Winsocket_search
    std::array<QString, 7> m_iobuf;
    QTimer *m_searchWait = nullptr; // after the last datagram: did anything answer?
    QString m_lastAddress;          // what "Search address…" offers next time
};

} // namespace wifiio
