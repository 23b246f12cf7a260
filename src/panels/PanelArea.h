// The panel area of the network-controller window: up to nine device panels in a 3 x 3 grid,
// created from the hidden template panel, each with its own link to one relay controller.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLineEdit;
class QWidget;

namespace platform {
class FrameControl;
class ImageControl;
} // namespace platform

namespace panels {

struct PanelAreaHooks {
    QWidget *window = nullptr;            // the network-controller window (message boxes)
    QLineEdit *TextReceive = nullptr;     // echo of the last block received on any panel
    std::function<void(const QString &, int)> appendLog;
};

class PanelArea : public QObject
{
    Q_OBJECT
public:
    PanelArea(platform::FrameControl *Frame_main, PanelAreaHooks hooks, QObject *parent = nullptr);

    void DoNewFrame(int i);
    // Closes the socket of every open panel (the window is closing).
    void closeAllSockets();
    // The caption of the template's information box, taken by panels opened from now on.
    void setTemplateInfoCaption(const QString &caption);
    // Fits the template panel and its members to the current size of Frame_main.
    void layoutTemplate();

    void ledon(platform::ImageControl *image);
    void ledoff(platform::ImageControl *image);

private:
    platform::FrameControl *m_frameMain;
    PanelAreaHooks m_hooks;
};

} // namespace panels
