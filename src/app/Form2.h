// The network-controller window: device list and search on the left, the operation log below
// it, the panel grid on the right. The program's start window.
#pragma once

#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "platform/ControlFamily.h"

#include <QMainWindow>

class QAction;
class QLineEdit;
class QMenu;
class QPlainTextEdit;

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

class Form2 : public QMainWindow
{
    Q_OBJECT
  public:
    explicit Form2(Form2Options options = {}, QWidget *parent = nullptr);
    ~Form2() override;

    // Mode 1 adds text as a new line of the log; any other mode replaces the log.
    void AppendLog(const QString &text, int mode);
    // The log's text as kept (lines joined by CR LF).
    QString logText() const { return m_log; }
    void SaveSettings();
    void ApplyLanguage();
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
    QPlainTextEdit *Text_log = nullptr;
    QLineEdit *TextReceive = nullptr;
    platform::FrameControl *Frame_main = nullptr;
    platform::SocketControl *Winsock = nullptr;
    QAction *MenuFile = nullptr;
    QMenu *SearchMenu = nullptr;          // the Search menu of the menu bar, holding:
    QAction *MenuSearch = nullptr;        // the search command
    QAction *MenuSearchAddress = nullptr; // "Search address…"
    QAction *MenuLang = nullptr;
    QAction *MenuAbout = nullptr;

  protected:
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

  private:
    void buildControls();
    void Form_Load();
    void Form_Unload();
    void Form_Resize();
    void List1_Click();
    void MenuLang_Click();
    void MenuAbout_Click();

    Form2Options m_options;
    QString m_log;
    bool m_unloaded = false;
    bool m_inResize = false;
    discovery::DeviceTableData m_deviceTable;
    discovery::Discovery *m_discovery = nullptr;
    panels::PanelArea *m_panels = nullptr;
};

} // namespace app
