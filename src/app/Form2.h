// The network-controller window: device list and search on the left, the operation log below
// it, the panel grid on the right. The program's start window.
#pragma once

#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "locale/WindowShell.h"
#include "platform/ControlFamily.h"

class QLineEdit;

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

namespace panels
{
class PanelArea;
}

namespace app
{

struct Form2Options {
    discovery::SearchEndpoints search;
};

class Form2 : public loc::WindowShell
{
    Q_OBJECT
  public:
    explicit Form2(Form2Options options = {}, QWidget *parent = nullptr);
    ~Form2() override;

    // The size, then the language.
    void SaveSettings() override;
    void ApplyLanguage() override;
    void DoNewFrame(int i);
    void ledon(platform::ImageControl *image);
    void ledoff(platform::ImageControl *image);

    // The window's size in twips.
    double Width() const;
    double Height() const;
    void setWidth(double twips);
    void setHeight(double twips);

    discovery::Discovery *discoveryPart() const { return m_discovery; }
    // The panel area, with its template made (tests and tools look at the template's members).
    panels::PanelArea *panelArea() const;
    // The records of the devices found, one per panel index; the search and the panels get it
    // from here.
    discovery::DeviceTableData &deviceTable() { return m_deviceTable; }

    // Controls, named as the window knows them.
    platform::FrameControl *Frame2 = nullptr;
    platform::ButtonControl *Command_search = nullptr;
    platform::ButtonControl *Command_openweb = nullptr;
    platform::ControlFamily<platform::LabelControl> Label2;
    platform::ListControl *List1 = nullptr;
    platform::TimerControl *Timer1 = nullptr;
    platform::FrameControl *Frame3 = nullptr;
    QLineEdit *TextReceive = nullptr;
    platform::FrameControl *Frame_main = nullptr;
    platform::SocketControl *Winsock = nullptr;

  protected:
    void resizeEvent(QResizeEvent *e) override;
    void unloadWindow() override;

  private:
    void buildControls();
    void Form_Load();
    void Form_Resize();
    void List1_Click();
    // Makes the inner size and the minimum room for the frame as it is now known.
    void fitFrame();

    Form2Options m_options;
    bool m_inResize = false;
    discovery::DeviceTableData m_deviceTable;
    discovery::Discovery *m_discovery = nullptr;
    panels::PanelArea *m_panels = nullptr;
};

} // namespace app
