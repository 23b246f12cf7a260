// The About box: name, version, description and contact of the program, one box for the whole
// program, shown without blocking the window that opened it.
#pragma once

#include <QDialog>
#include <QPointer>

namespace platform
{
class ImageControl;
class LabelControl;
class ButtonControl;
} // namespace platform

namespace loc
{

class frmAbout : public QDialog
{
    Q_OBJECT
  public:
    // Shows the About box; when it is open already it is only brought to the front, unchanged.
    static frmAbout *showAbout(QWidget *owner);
    // The open box, or nullptr.
    static frmAbout *instance();

    platform::ImageControl *ImageLogo = nullptr;
    platform::LabelControl *lblTitle = nullptr;
    platform::LabelControl *lblVersion = nullptr;
    platform::LabelControl *lblDescription = nullptr;
    platform::LabelControl *lblContact = nullptr;
    platform::ButtonControl *cmdOK = nullptr;

  private:
    explicit frmAbout(QWidget *owner);
    void Form_Load();
    static QPointer<frmAbout> s_instance;
};

} // namespace loc
