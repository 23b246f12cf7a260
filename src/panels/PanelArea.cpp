// Panel creation, filling and closing.
#include "PanelArea.h"

#include "platform/Controls.h"

namespace panels {

PanelArea::PanelArea(platform::FrameControl *Frame_main, PanelAreaHooks hooks, QObject *parent)
    : QObject(parent), m_frameMain(Frame_main), m_hooks(std::move(hooks))
{
}

void PanelArea::DoNewFrame(int) {}
void PanelArea::closeAllSockets() {}
void PanelArea::setTemplateInfoCaption(const QString &) {}
void PanelArea::layoutTemplate() {}
void PanelArea::ledon(platform::ImageControl *) {}
void PanelArea::ledoff(platform::ImageControl *) {}

} // namespace panels
