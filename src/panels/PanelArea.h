// The panel area of the network-controller window: up to nine device panels in a 3 x 3 grid,
// created from the hidden template panel, each with its own link to one relay controller.
#pragma once

#include "link/PanelLink.h"
#include "platform/ControlFamily.h"
#include "platform/Controls.h"
#include "platform/SocketControl.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <array>
#include <functional>

class QLineEdit;
class QWidget;

namespace discovery
{
class DeviceTableData;
}

namespace panels
{

// Slots 0 to 8 are the grid cells; a slot search that reaches slot 9 means the grid is full.
inline constexpr int kSlotCount = 10;
inline constexpr int kFullSlot = 9;
inline constexpr qint16 kSlotFree = 0;
inline constexpr qint16 kSlotTaken = -1;
inline constexpr int kRelayButtons = boardlink::kRelayCount;

struct PanelAreaHooks {
    QWidget *window = nullptr;                   // the network-controller window (message boxes)
    discovery::DeviceTableData *table = nullptr; // the window's records, one per panel index
    QLineEdit *TextReceive = nullptr;            // echo of the last block received on any panel
    std::function<void(const QString &, int)> appendLog;
};

class PanelArea : public QObject
{
    Q_OBJECT
  public:
    // The hidden template panel (member 0 of every panel family) is made inside Frame_main when
    // it is first needed: by the first panel, or by ensureTemplate().
    PanelArea(platform::FrameControl *Frame_main, PanelAreaHooks hooks, QObject *parent = nullptr);
    ~PanelArea() override;

    // Opens panel i for DeviceTable record i, or refreshes it when it is open.
    void DoNewFrame(int i);
    // Takes the lowest free slot and creates panel i from the template. False when the grid is
    // full (after a message), when panel i is open already, or when creation failed.
    bool CreatePanel(int i);
    // Writes the record's address, port and name on panel i, starts its link and arranges its
    // relay buttons. False, changing nothing, for a record without relays.
    bool FillPanel(int i);
    // Closes the link, frees the slot and removes the panel's members (deferred to the end of
    // the current event, so a panel may close from its own click).
    void ClosePanel(int i);
    // Shows relay buttons 1 .. RelayCount of panel i with their numbers centred on them.
    void ArrangeRelayButtons(int i);
    void SendToPanel(int i, const QByteArray &frame);

    // Closes the socket of every panel (the window is closing); the polls stop with it.
    void closeAllSockets();
    // The caption of the template's information box, taken by panels opened from now on.
    void setTemplateInfoCaption(const QString &caption);
    // Fits the template panel and its members to the current size of Frame_main (once it is made;
    // it is fitted when it is made).
    void layoutTemplate();
    // Makes the template panel, fitted to Frame_main and with the information box's caption, if
    // it is not made yet. Nothing on screen changes: the template is never shown.
    void ensureTemplate();
    bool templateMade() const { return m_templateMade; }

    void ledon(platform::ImageControl *image);
    void ledoff(platform::ImageControl *image);

    bool isOpen(int i) const { return i > 0 && Frameio.exists(i); }
    QList<int> openPanels() const;
    boardlink::PanelLink *link(int i) const { return m_links.value(i); }
    discovery::DeviceTableData &table() const { return *m_hooks.table; }

    // Slot flags (0 free, -1 taken) and the slot the latest search chose.
    std::array<qint16, kSlotCount> PanelSlots{};
    qint16 CurrentSlot = 0;

    // The panel families; member 0 of each is the template.
    platform::ControlFamily<platform::FrameControl> Frameio;
    platform::ControlFamily<platform::TimerControl> Timer_Socket;
    platform::ControlFamily<platform::FrameControl> FrameInfo;
    platform::ControlFamily<platform::LabelControl> LabelClose;
    platform::ControlFamily<platform::LabelControl> LabelIp;
    platform::ControlFamily<platform::LabelControl> LabelPort;
    platform::ControlFamily<platform::LabelControl> LabelVoltage;
    platform::ControlFamily<platform::ImageControl> ImageStatus;
    platform::ControlFamily<platform::ImageControl> ImageBypass;
    platform::ControlFamily<platform::ImageControl> ImageNormal;
    platform::ControlFamily<platform::LabelControl> LabelBypass;
    platform::ControlFamily<platform::LabelControl> LabelNormal;
    platform::ControlFamily<platform::SocketControl> Winsocket;
    // ImageButton1 .. ImageButton12 and Labeltext1 .. Labeltext12.
    platform::ControlFamily<platform::ImageControl> &ImageButton(int n) { return m_buttons[n - 1]; }
    platform::ControlFamily<platform::LabelControl> &Labeltext(int n) { return m_numbers[n - 1]; }

  private:
    void buildTemplate();
    void wireFamilies();
    void ImageButton_Click(int n, int i);
    void ImageNormal_Click(int i);
    void ImageBypass_Click(int i);
    bool createMembers(int i);
    void unloadMembers(int i);

    platform::FrameControl *m_frameMain;
    PanelAreaHooks m_hooks;
    std::array<platform::ControlFamily<platform::ImageControl>, kRelayButtons> m_buttons;
    std::array<platform::ControlFamily<platform::LabelControl>, kRelayButtons> m_numbers;
    QMap<int, QPointer<boardlink::PanelLink>> m_links;
    // The panel-area size the template was last fitted to: a resize to the same size (the window
    // gets several while it is first shown) leaves the template as it is.
    QSizeF m_templateFittedTo{-1.0, -1.0};
    // The template is made on first use: a window that opens no panel never pays for its
    // fonts, pictures and layout, and the window's first paint does not wait for it.
    bool m_templateMade = false;
    QString m_infoCaption;
};

} // namespace panels
