// The network-controller window: its controls, start-up, shutdown, log, texts and layout.
#include "Form2.h"

#include "BuiltinPictures.h"
#include "discovery/DeviceTable.h"
#include "locale/IniFile.h"
#include "locale/LanguageTable.h"
#include "panels/Layout.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"
#include "platform/PictureCache.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Twips.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

#include <algorithm>
#include <cmath>

namespace app
{
using namespace platform;
using loc::LangText;

namespace
{
constexpr double kDefaultWidth = 12000;
constexpr double kDefaultHeight = 8000;

// A stored size: its numeric value, or the default when the text is empty or not a number;
// then no larger than the screen can show and never below the window's minimum.
double storedSize(const QString &text, double fallback, double minimum, double screen)
{
    double v = fallback;
    bool ok = false;
    const float f = text.trimmed().toFloat(&ok);
    if (!text.isEmpty() && ok && std::isfinite(f)) v = double(f);
    return std::max(std::min(v, screen), minimum);
}

// The file keeps whole twips.
QString wholeTwips(double twips)
{
    return QString::number(std::llround(twips));
}

} // namespace

Form2::Form2(Form2Options options, QWidget *parent)
    : WindowShell(parent), m_options(std::move(options))
{
    setObjectName(QStringLiteral("Form2"));
    buildControls();
    Form_Load();
}

Form2::~Form2() = default;

void Form2::buildControls()
{
    QFont windowFont(QStringLiteral("Arial"));
    windowFont.setPointSizeF(9);
    windowFont.setBold(true);
    setFont(windowFont);
    setWindowTitle(QStringLiteral("Form2"));
    setWindowIcon(builtinIcon(QString::fromLatin1(builtinpictures::kIcon)));

    auto *surface = new QWidget(this);
    surface->setObjectName(QStringLiteral("Form2Surface"));
    setCentralWidget(surface);

    // Menu bar: File (no command), Search, language, About.
    addMenus();

    // Device list area.
    Frame2 = new FrameControl(QString(), surface);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setFont(songFont(9));
    setTwGeometry(Frame2, 120, 0, 4215, 5055);

    Command_search = new ButtonControl(QStringLiteral("搜 索"), Frame2);
    Command_search->setObjectName(QStringLiteral("Command_search"));
    Command_search->setAccessibleName(QStringLiteral("Search"));
    Command_search->setToolTip(
        QStringLiteral("搜索网络中的设备，只要物理上在同一个路由器下就可以搜到，IP段可以不同。"));
    setTwGeometry(Command_search, 720, 240, 975, 375);

    Command_openweb = new ButtonControl(QStringLiteral("打 开"), Frame2);
    Command_openweb->setObjectName(QStringLiteral("Command_openweb"));
    Command_openweb->setAccessibleName(QStringLiteral("Open"));
    Command_openweb->setToolTip(QStringLiteral("在浏览器中打开选中设备的配置网页"));
    setTwGeometry(Command_openweb, 2400, 240, 975, 375);

    auto *help = new LabelControl(QStringLiteral("(?)"), Frame2);
    help->setObjectName(QStringLiteral("Label2"));
    help->setAccessibleName(QStringLiteral("Search help"));
    setHoverCursor(help);
    setTwGeometry(help, 240, 360, 255, 255);
    Label2.setMember0(help);

    List1 = new ListControl(Frame2);
    List1->setObjectName(QStringLiteral("List1"));
    List1->setAccessibleName(QStringLiteral("Device list"));
    List1->setToolTip(QStringLiteral("双击可打开浏览器配置页面"));
    List1->addRow(QStringLiteral("  模块设备IP    :    模块名称   :   版本"));
    setTwGeometry(List1, 120, 840, 3975, 4020);

    Timer1 = new TimerControl(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(2000);

    Winsock = new SocketControl(this);
    Winsock->setObjectName(QStringLiteral("Winsock"));

    // Operation log area.
    Frame3 = new FrameControl(QStringLiteral("操作日志"), surface);
    Frame3->setObjectName(QStringLiteral("Frame3"));
    Frame3->setFont(songFont(9));
    setTwGeometry(Frame3, 120, 5160, 4215, 2055);

    Text_log = new QPlainTextEdit(Frame3);
    Text_log->setObjectName(QStringLiteral("Text_log"));
    Text_log->setAccessibleName(QStringLiteral("Operation log"));
    Text_log->setReadOnly(true);
    Text_log->setFrameShape(QFrame::NoFrame);
    Text_log->setFont(songFont(9));
    // The echo line sits below the log rather than over its last lines.
    setTwGeometry(Text_log, 120, 240, 3975, 1320);

    TextReceive = new QLineEdit(Frame3);
    TextReceive->setObjectName(QStringLiteral("TextReceive"));
    TextReceive->setAccessibleName(QStringLiteral("Received data"));
    TextReceive->setReadOnly(true);
    TextReceive->setFrame(false);
    TextReceive->setFont(songFont(9));
    setTwGeometry(TextReceive, 120, 1560, 3975, 375);

    // Panel area.
    Frame_main = new FrameControl(QString(), surface);
    Frame_main->setObjectName(QStringLiteral("Frame_main"));
    Frame_main->setFont(songFont(9));
    setTwGeometry(Frame_main, 4440, 0, 7575, 7215);

    auto log = [this](const QString &text, int mode) { AppendLog(text, mode); };
    m_discovery = new discovery::Discovery(
        {this, Command_search, Command_openweb, help, List1, Timer1, Winsock}, m_options.search,
        m_deviceTable, log, this);
    m_panels = new panels::PanelArea(Frame_main, {this, &m_deviceTable, TextReceive, log}, this);

    connect(MenuSearch, &QAction::triggered, this, [this] { m_discovery->Command_search_Click(); });
    connect(MenuSearchAddress, &QAction::triggered, this,
            [this] { m_discovery->MenuSearchAddress_Click(); });
    connect(List1, &ListControl::Click, this, &Form2::List1_Click);

    setTwWidth(this, 12120);
    setTwHeight(this, 7305);
    const panels::WindowSize min = panels::minimumWindowSize(0, 0);
    setMinimumSize(twipsToPixels(min.width), twipsToPixels(min.height));
    platform::fitToFrame(this, [this] { fitFrame(); });
}

void Form2::Form_Load()
{
    m_deviceTable.reset();

    const panels::WindowSize min = panels::minimumWindowSize(0, 0);
    const QSizeF screen = availableScreenTwips();
    setWidth(storedSize(loc::ReadIni(loc::kSectionTcpip, QStringLiteral("WIDTH"), 20),
                        kDefaultWidth, min.width, screen.width()));
    setHeight(storedSize(loc::ReadIni(loc::kSectionTcpip, QStringLiteral("HEIGHT"), 20),
                         kDefaultHeight, min.height, screen.height()));

    loc::LoadLanguageFile();
    loc::applyStoredLanguage();
    ApplyLanguage();
}

panels::PanelArea *Form2::panelArea() const
{
    m_panels->ensureTemplate();
    return m_panels;
}

double Form2::Width() const
{
    return twWidth(this);
}
double Form2::Height() const
{
    return twHeight(this);
}

void Form2::setWidth(double twips)
{
    // The window never goes below its minimum; the stored value follows what it really got.
    const QSize before = size();
    setTwWidth(this, std::max(twips, 0.0));
    // (Compared with the stored value: a Resize run inside the call may have set it anew.)
    if (outerSize(this).width() != twipsToPixels(twWidth(this)))
        setProperty("twWidth", pixelsToTwips(outerSize(this).width()));
    // A size the toolkit clamps to the pixels the window has already raises no Resize event,
    // yet the twips size changed: lay out (and apply the minimum) all the same.
    if (size() == before) Form_Resize();
}

void Form2::setHeight(double twips)
{
    const QSize before = size();
    setTwHeight(this, std::max(twips, 0.0));
    if (outerSize(this).height() != twipsToPixels(twHeight(this)))
        setProperty("twHeight", pixelsToTwips(outerSize(this).height()));
    if (size() == before) Form_Resize();
}

void Form2::SaveSettings()
{
    loc::WriteIni(loc::kSectionTcpip, QStringLiteral("WIDTH"), wholeTwips(Width()));
    loc::WriteIni(loc::kSectionTcpip, QStringLiteral("HEIGHT"), wholeTwips(Height()));
    WindowShell::SaveSettings();
}

void Form2::ApplyLanguage()
{
    setWindowTitle(LangText(QStringLiteral("lang_appname")));
    MenuFile->setText(LangText(QStringLiteral("lang_MenuFile")));
    SearchMenu->setTitle(LangText(QStringLiteral("lang_MenuSearch")));
    MenuSearch->setText(LangText(QStringLiteral("lang_MenuSearchNetwork")));
    MenuSearchAddress->setText(LangText(QStringLiteral("lang_MenuSearchAddress")));
    MenuAbout->setText(LangText(QStringLiteral("lang_MenuAbout")));
    Label2[0]->setToolTip(LangText(QStringLiteral("lang_search_help")));
    setCaption(Command_search, LangText(QStringLiteral("lang_Command_search")));
    setCaption(Command_openweb, LangText(QStringLiteral("lang_Command_open")));
    Command_search->setToolTip(LangText(QStringLiteral("lang_Cmd_search_tip")));
    Command_openweb->setToolTip(LangText(QStringLiteral("lang_CMD_open_tip")));
    List1->setToolTip(LangText(QStringLiteral("lang_List1_tip")));
    List1->setHeaderRow(LangText(QStringLiteral("lang_List1_AddItem")));
    m_panels->setTemplateInfoCaption(LangText(QStringLiteral("lang_FrameInfo")));
    Frame3->setTitle(LangText(QStringLiteral("lang_log")));
    AppendLog(LangText(QStringLiteral("lang_help")), 0);
}

void Form2::List1_Click()
{
    const int r = List1->ListIndex();
    if (r == 0) {
        List1->setListIndex(-1); // the header row opens nothing
        return;
    }
    if (r < 0) return;
    const int record = m_discovery->recordForRow(r);
    if (record > 0) DoNewFrame(record);
}

void Form2::DoNewFrame(int i)
{
    m_panels->DoNewFrame(i);
}
void Form2::ledon(ImageControl *image)
{
    m_panels->ledon(image);
}
void Form2::ledoff(ImageControl *image)
{
    m_panels->ledoff(image);
}

void Form2::resizeEvent(QResizeEvent *e)
{
    WindowShell::resizeEvent(e);
    // A size set by the user or the window manager becomes the window's twips size: the outer
    // size, frame included. An inner size that is the twips size itself was set before the
    // frame was known (fitFrame makes room for it once it is): the twips stay.
    const QSize outer = outerSize(this);
    const auto setByOthers = [](int twipsPixels, int inner, int outerPixels) {
        return twipsPixels != outerPixels && twipsPixels != inner;
    };
    if (setByOthers(twipsToPixels(twWidth(this)), width(), outer.width()))
        setProperty("twWidth", pixelsToTwips(outer.width()));
    if (setByOthers(twipsToPixels(twHeight(this)), height(), outer.height()))
        setProperty("twHeight", pixelsToTwips(outer.height()));
    Form_Resize();
}

void Form2::fitFrame()
{
    // The twips size is the outer size, so the inner size and the minimum make room for the
    // frame. A maximised or minimised window keeps what the window manager gave it.
    const panels::WindowSize min = panels::minimumWindowSize(0, 0);
    setMinimumSize(QSize(twipsToPixels(min.width), twipsToPixels(min.height)) - frameExtra(this));
    if (!isMaximized() && !isFullScreen() && !isMinimized()) applyTwips(this);
}

void Form2::Form_Resize()
{
    if (m_inResize || isMinimized()) return;
    m_inResize = true;
    // 1. The minimum size; a maximised window refuses size changes and keeps its size.
    if (!isMaximized() && !isFullScreen()) {
        const panels::WindowSize min = panels::minimumWindowSize(Width(), Height());
        if (Width() < min.width) setWidth(min.width);
        if (Height() < min.height) setHeight(min.height);
    }
    // 2.-6. The three areas follow the window; a size that would go negative is kept.
    const panels::WindowAreas now{twWidth(Frame_main), twHeight(Frame_main), twHeight(Frame2),
                                  twTop(Frame3), twHeight(List1)};
    const panels::WindowAreas a =
        panels::windowAreas(Width(), Height(), twWidth(Frame2), twHeight(Frame3), now);
    setTwWidth(Frame_main, a.frameMainWidth);
    setTwHeight(Frame_main, a.frameMainHeight);
    setTwHeight(Frame2, a.frame2Height);
    setTwTop(Frame3, a.frame3Top);
    setTwHeight(List1, a.list1Height);
    // 7.-9. The template panel and its members.
    m_panels->layoutTemplate();
    m_inResize = false;
}

void Form2::unloadWindow()
{
    Winsock->Close();
    m_panels->closeAllSockets();
}

} // namespace app
