// The About box's layout and its texts, filled when it opens.
#include "frmAbout.h"
#include "LanguageTable.h"

#include "BuiltinPictures.h"
#include "platform/Controls.h"
#include "platform/PictureCache.h"
#include "platform/Pictures.h"
#include "platform/Twips.h"
#include "platform/Version.h"

#include <QPainter>

namespace loc
{

// Builds the About box with placeholder texts, then fills it from the language table and puts the
// logo file in place of the built-in picture. The static guarded pointer keeps it to one box at a
// time. The box deletes itself when closed, which sets the pointer back to null, so the next
// opening builds a new box with the texts of the language current by then.
QPointer<frmAbout> frmAbout::s_instance;

namespace
{
// The etched separator: a grey line with a white one just below it.
class EtchedLine : public QWidget
{
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(QColor(128, 128, 128));
        p.drawLine(0, 0, width(), 0);
        // A pen 2 wide drawn at y = 2 covers rows 1 and 2, directly under the grey row 0.
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(1, 2, width() - 30, 2);
    }
};
} // namespace

frmAbout::frmAbout(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint)
{
    using namespace platform;
    setObjectName(QStringLiteral("frmAbout"));
    // Closing deletes the box, by the title bar or by OK, so it has to be made with new and nobody
    // may keep a plain pointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(QStringLiteral("关于我的应用程序"));
    setFixedSize(twipsToPixels(6360), twipsToPixels(3240));
    // 6360 x 3240 twips is the box's outer size, frame included.
    fitToFrame(this, [this] {
        // setFixedSize takes the size without the frame, so the frame's share is taken off. At 96
        // dpi the outer size is 424 x 216 pixels.
        setFixedSize(QSize(twipsToPixels(6360), twipsToPixels(3240)) - frameExtra(this));
    });

    ImageLogo = new ImageControl(this);
    ImageLogo->setObjectName(QStringLiteral("ImageLogo"));
    ImageLogo->setAccessibleName(QStringLiteral("Logo"));
    setTwGeometry(ImageLogo, 480, 360, 1200, 1200);
    ImageLogo->setPicture(platform::pictureFromFile(QString::fromLatin1(builtinpictures::kLogo)));
    ImageLogo->setAlignment(Qt::AlignCenter);

    // Places are left, top, width and height in twips; the text is a placeholder until Form_Load
    // sets the real one.
    auto makeLabel = [this](const char *name, const QString &text, double l, double t, double w,
                            double h) {
        auto *lbl = new LabelControl(text, this);
        lbl->setObjectName(QString::fromLatin1(name));
        lbl->setWordWrap(true);
        lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setTwGeometry(lbl, l, t, w, h);
        return lbl;
    };
    lblTitle = makeLabel("lblTitle", QStringLiteral("应用程序标题"), 2130, 240, 4005, 360);
    QFont tf = lblTitle->font();
    tf.setBold(true);
    // A quarter larger than the label's own font: 9 pt becomes 11.25 pt.
    tf.setPointSizeF(tf.pointSizeF() * 1.25);
    lblTitle->setFont(tf);
    lblVersion = makeLabel("lblVersion", QStringLiteral("版本"), 2130, 720, 3885, 225);
    lblDescription =
        makeLabel("lblDescription", QStringLiteral("应用程序描述"), 2130, 1125, 3885, 1170);
    lblContact = makeLabel("lblContact", QString(), 255, 2625, 3630, 465);

    auto *line = new EtchedLine(this);
    setTwGeometry(line, 90, 2445, 6030, 45);

    cmdOK = new ButtonControl(QStringLiteral("确定"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setAccessibleName(QStringLiteral("OK"));
    setTwGeometry(cmdOK, 4200, 2640, 1500, 345);
    cmdOK->setDefault(true);
    cmdOK->setAutoDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);

    // Has to come last, as it uses the labels, the logo and the button made above.
    Form_Load();
}

// Runs once for each box, from the constructor, so a language switch while the box is open does
// not reach its texts.
void frmAbout::Form_Load()
{
    setWindowTitle(LangText(QStringLiteral("lang_abbout_title")));
    lblVersion->setText(LangText(QStringLiteral("lang_version")) + platform::versionText());
    lblTitle->setText(LangText(QStringLiteral("lang_appname")));
    // The logo file replaces the built-in picture when it can be read; it is shown whole,
    // scaled down to the logo's area if it is larger.
    if (ImageLogo->loadAppPicture(QString::fromLatin1(platform::kPictureLogo))) {
        const QSize box = ImageLogo->size();
        QPixmap p = ImageLogo->picture();
        // Scaled when either side is too large, and never enlarged. In an area of 80 x 80 a logo
        // of 160 x 100 becomes 80 x 50.
        if (p.width() > box.width() || p.height() > box.height())
            ImageLogo->setPixmap(p.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    platform::setCaption(cmdOK, LangText(QStringLiteral("lang_confirm")));
    lblDescription->setText(LangText(QStringLiteral("lang_lblDescription")));
    lblContact->setText(LangText(QStringLiteral("lang_lblContact")));
}

frmAbout *frmAbout::instance()
{
    return s_instance.data();
}

frmAbout *frmAbout::showAbout(QWidget *owner)
{
    if (!s_instance) {
        s_instance = new frmAbout(owner);
        // The box is centred on its owner only when it is made; showing an open box again leaves
        // it where the user moved it.
        if (owner) {
            const QPoint c = owner->frameGeometry().center();
            s_instance->move(c - QPoint(s_instance->width() / 2, s_instance->height() / 2));
        }
    }
    s_instance->show();
    s_instance->raise();
    s_instance->activateWindow();
    return s_instance;
}

} // namespace loc
