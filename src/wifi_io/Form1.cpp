// The Wi-Fi IO window's shell: controls in twips, load and close, texts, menus, the module search
// list, the open-page and help commands.
#include "Form1.h"

#include "BuiltinPictures.h"
#include "discovery/SearchTargets.h"
#include "locale/IniFile.h"
#include "locale/LanguageTable.h"
#include "platform/Controls.h"
#include "platform/NetworkAdapters.h"
#include "platform/PictureCache.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"
#include "platform/Twips.h"
#include "platform/Version.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QUrl>

namespace wifiio
{
using namespace platform;
using loc::LangText;

namespace
{
// The client area holds both columns: the right panel starts at 3600 and is 5415 wide, so it ends
// at 9015, and the lower frames end at 4815, which leaves narrow margins of 135 and 120 twips. At
// 96 DPI the area is 610 by 329 pixels.
constexpr double kClientWidth = 9150;
constexpr double kClientHeight = 4935;
// How long after its last datagram a search that found nothing says so in the log.
constexpr int kSearchWait = 2000;

// Placeholder for row 0 of the device list until ApplyLanguage sets the header in the chosen
// language.
const QString kDesignHeader = QStringLiteral("  模块设备IP :  MAC   :  名称");
// Logged while the controls are built, before a language is loaded; ApplyLanguage later logs the
// help text of the chosen language with the same mode 0.
const QString kDesignHelp = QStringLiteral("使用帮助：\r\n"
                                           "1、搜索以找到网内的设备\r\n"
                                           "2、点击搜到的列表载入该设备界面\r\n"
                                           "3、点击按钮控制继电器输出\r\n");

// Hands back the pointer it got with its own type, so a control can be created, named and placed
// in one expression and then assigned. The position counts from the control's container, so the
// control must already have its parent.
template <class T>
T *placed(T *w, const QString &name, double left, double top, double width, double height)
{
    w->setObjectName(name);
    setTwGeometry(w, left, top, width, height);
    return w;
}

// Sets the interval but does not start the timer. Form_Load starts the poll and the resend timer,
// and leaves Timer_autosend alone.
TimerControl *makeTimer(QObject *parent, const QString &name, int interval)
{
    auto *t = new TimerControl(parent);
    t->setObjectName(name);
    t->setInterval(interval);
    return t;
}

// A number label over an image: centred, transparent, and on top so that it takes the clicks
// on its spot.
LabelControl *numberLabel(QWidget *frame, const QString &name, const QString &caption, double left,
                          double top, QPalette::ColorRole colour)
{
    auto *l = placed(new LabelControl(caption, frame), name, left, top, 375, 375);
    l->setAlignment(Qt::AlignCenter);
    l->setAutoFillBackground(false);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->setFont(songFont(15.75, true));
    // The palette colour is copied into the text role as a fixed value for all widget states, so
    // the number looks the same when disabled and does not follow a later palette change.
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, p.color(colour));
    l->setPalette(p);
    l->raise();
    return l;
}

// Inputs and outputs share this row layout: top 240 and 720 square (48 pixels at 96 DPI). They
// differ in left edge, Tag and start picture. The numbers placed by numberLabel rely on this size
// and top.
ImageControl *ioImage(QWidget *frame, const QString &name, double left, const QString &tagText,
                      const char *startPicture)
{
    auto *img = placed(new ImageControl(frame), name, left, 240, 720, 720);
    img->setStretch(true);
    img->setPicture(pictureFromFile(QString::fromLatin1(startPicture)));
    setTag(img, tagText);
    return img;
}
} // namespace

// The order matters. connectHandlers connects to the controls, the menu actions and m_search, so
// these must exist by then. Form_Load comes after it because it fills in texts on the built
// controls and starts timers, whose ticks should find the handlers in place. The options are moved
// first, so the later steps read m_options and not the parameter.
Form1::Form1(Form1Options options, QWidget *parent)
    : WindowShell(parent), m_options(std::move(options))
{
    setObjectName(QStringLiteral("Form1"));
    buildControls();
    wireSession();
    connectHandlers();
    Form_Load();
    platform::centreOnScreen(this);
}

Form1::~Form1() = default;

// Controls get a parent as they are created, so Qt deletes them with the window. The captions and
// tooltips set here are starting values, most of which ApplyLanguage replaces before the
// constructor ends.
void Form1::buildControls()
{
    setFont(songFont(9));
    setWindowTitle(QStringLiteral("Vornel"));
    setWindowIcon(builtinIcon(QString::fromLatin1(builtinpictures::kIcon)));
    // A fixed layout: no maximize button and no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    // Must come before the size is fixed at the end of this method, since the main window's size
    // hint counts the menu bar; added later, the bar would take its height from the client area.
    addMenus();

    auto *surface = new QWidget(this);
    surface->setObjectName(QStringLiteral("Form1Surface"));
    // The fixed size of the central widget is what gives minimumSizeHint below its client part.
    surface->setFixedSize(twipsToPixels(kClientWidth), twipsToPixels(kClientHeight));
    setCentralWidget(surface);

    // Module search list.
    Frame2 =
        placed(new FrameControl(QString(), surface), QStringLiteral("Frame2"), 120, 0, 3375, 2175);

    Command_search = placed(new ButtonControl(QStringLiteral("搜 索"), Frame2),
                            QStringLiteral("Command_search"), 360, 240, 975, 375);
    Command_search->setAccessibleName(QStringLiteral("Search"));
    Command_search->setToolTip(
        QStringLiteral("搜索网络中的设备，只要物理上在同一个路由器下就可以搜到，IP段可以不同。"));

    auto *searchHelp = placed(new LabelControl(QStringLiteral("(?)"), Frame2),
                              QStringLiteral("Label2"), 1440, 360, 255, 255);
    searchHelp->setAccessibleName(QStringLiteral("Search help"));
    // Member 0 has to be registered, with its frame and texts set, before load(1) below copies it.
    Label2.setMember0(searchHelp);

    Command_openweb = placed(new ButtonControl(QStringLiteral("打 开"), Frame2),
                             QStringLiteral("Command_openweb"), 1800, 240, 975, 375);
    Command_openweb->setAccessibleName(QStringLiteral("Open"));
    Command_openweb->setToolTip(QStringLiteral("在浏览器中打开选中设备的配置网页"));

    // Member 1, the help of the open command, is a copy of member 0 in its own place.
    if (LabelControl *openHelp = Label2.load(1)) {
        setTwGeometry(openHelp, 2880, 360, 255, 255);
        openHelp->setAccessibleName(QStringLiteral("Open help"));
        openHelp->show();
    }

    List1 = placed(new ListControl(Frame2), QStringLiteral("List1"), 120, 840, 3135, 1140);
    List1->setAccessibleName(QStringLiteral("Device list"));
    List1->setToolTip(QStringLiteral("双击可打开浏览器配置页面"));
    // Row 0 stays the header: List1_Click and Command_openweb_Click refuse index 0, and
    // searchWait_Timer takes a count of 1 as an empty list. Code that clears the list must add
    // this row again.
    List1->addRow(kDesignHeader);

    Winsocket_search = new SocketControl(Frame2);
    Winsocket_search->setObjectName(QStringLiteral("Winsocket_search"));

    // Log and status line.
    Frame3 = placed(new FrameControl(QStringLiteral("操作日志"), surface), QStringLiteral("Frame3"),
                    120, 2280, 3375, 2535);

    Text_log = placed(new QPlainTextEdit(Frame3), QStringLiteral("Text_log"), 120, 240, 3135, 1815);
    Text_log->setAccessibleName(QStringLiteral("Operation log"));
    Text_log->setReadOnly(true);
    Text_log->setFrameShape(QFrame::NoFrame);
    // Mode 0 goes to the log. Mode 2 would not work at this point, because it writes to
    // TextReceive, which is created just below.
    AppendLog(kDesignHelp, 0);

    TextReceive =
        placed(new QLineEdit(Frame3), QStringLiteral("TextReceive"), 120, 2040, 3135, 375);
    TextReceive->setAccessibleName(QStringLiteral("Status line"));
    TextReceive->setReadOnly(true);
    // A module's reply goes here as it came; the line keeps no more than it can show, so a
    // megabyte of reply cannot hold up the window.
    TextReceive->setMaxLength(Form1::kStatusLineMaxChars);
    TextReceive->setFrame(false);

    buildPanel(surface);

    // The window takes the size of its fixed client area plus the menu bar.
    setFixedSize(minimumSizeHint());
}

// Builds the module panel as member 0 of each control family, which is why other methods reach
// these controls with index 0. Positions nest: TextIp at 720 in FrameInfo at 120 in Frameio at
// 3600 lies 4440 twips from the left edge of the surface.
void Form1::buildPanel(QWidget *surface)
{
    auto *frameio = placed(new FrameControl(QString(), surface), QStringLiteral("Frameio"), 3600, 0,
                           5415, 4815);
    Frameio.setMember0(frameio);

    // Module address and link status.
    auto *info = placed(new FrameControl(QStringLiteral("信息"), frameio),
                        QStringLiteral("FrameInfo"), 120, 240, 5055, 735);
    // A font set on a frame passes down to its children, so the labels and fields below set their
    // own font again; the frame's title keeps Arial.
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSizeF(9);
    info->setFont(arial);
    FrameInfo.setMember0(info);

    auto *labelIp = placed(new LabelControl(QStringLiteral("IP:"), info), QStringLiteral("LabelIp"),
                           120, 240, 615, 375);
    labelIp->setFont(songFont(15.75));
    LabelIp.setMember0(labelIp);

    // Starts with the address from the options and is overwritten by List1_Click. The length limit
    // below also applies to text set by code: a longer text is cut, not refused.
    auto *textIp = placed(new QLineEdit(m_options.moduleAddress, info), QStringLiteral("TextIp"),
                          720, 240, 1455, 375);
    textIp->setFont(songFont(9));
    textIp->setAccessibleName(QStringLiteral("Module address"));
    // A host name has at most 253 characters; a list row without a comma can be 64 KB.
    textIp->setMaxLength(Form1::kAddressMaxChars);
    TextIp.setMember0(textIp);

    auto *labelPort = placed(new LabelControl(QStringLiteral("Port:"), info),
                             QStringLiteral("LabelPort"), 2400, 240, 855, 375);
    labelPort->setFont(songFont(15));
    LabelPort.setMember0(labelPort);

    auto *textPort = placed(new QLineEdit(m_options.modulePort, info), QStringLiteral("TextPort"),
                            3240, 240, 855, 375);
    textPort->setFont(songFont(9));
    textPort->setAccessibleName(QStringLiteral("Module port"));
    TextPort.setMember0(textPort);

    auto *status =
        placed(new ImageControl(info), QStringLiteral("ImageStatus"), 4440, 240, 420, 420);
    status->setStretch(true);
    status->setPicture(pictureFromFile(QString::fromLatin1(builtinpictures::kStartGreen)));
    status->setToolTip(QStringLiteral("连接"));
    status->setAccessibleName(QStringLiteral("Link status"));
    setTag(status, QStringLiteral("0"));
    ImageStatus.setMember0(status);

    // Inputs: pictures only, with their numbers over them.
    auto *input = placed(new FrameControl(QStringLiteral("     输入1       输入2"), frameio),
                         QStringLiteral("Frame_input"), 1440, 1080, 2655, 1095);
    Frame_input.setMember0(input);
    // Both inputs start with the same picture and Tag "0", whatever the module's real state is.
    const char *lit = builtinpictures::kSquareLitGreen;
    ImageInput1.setMember0(
        ioImage(input, QStringLiteral("ImageInput1"), 480, QStringLiteral("0"), lit));
    ImageInput2.setMember0(
        ioImage(input, QStringLiteral("ImageInput2"), 1560, QStringLiteral("0"), lit));
    LabelInput1.setMember0(numberLabel(input, QStringLiteral("LabelInput1"), QStringLiteral("1"),
                                       660, 405, QPalette::Shadow));
    LabelInput2.setMember0(numberLabel(input, QStringLiteral("LabelInput2"), QStringLiteral("2"),
                                       1740, 405, QPalette::Shadow));
    ImageInput1[0]->setAccessibleName(QStringLiteral("Input 1"));
    ImageInput2[0]->setAccessibleName(QStringLiteral("Input 2"));
    LabelInput1[0]->setAccessibleName(QStringLiteral("Input 1 number"));
    LabelInput2[0]->setAccessibleName(QStringLiteral("Input 2 number"));

    // Outputs: a picture per output and its number over it; the number's Tag is the GPIO pin.
    auto *output =
        placed(new FrameControl(
                   QStringLiteral(" 输出1       输出2      输出3      输出4      输出5"), frameio),
               QStringLiteral("Frame_output"), 240, 2520, 5055, 1095);
    Frame_output.setMember0(output);
    // Each output has families of its own, so these arrays let the loops below reach them by
    // number. Element i belongs to output i + 1, the same order as in outputImage and outputLabel.
    const std::array<ControlFamily<ImageControl> *, kOutputCount> images{
        &ImageButton1, &ImageButton2, &ImageButton3, &ImageButton4, &ImageButton5};
    const std::array<ControlFamily<LabelControl> *, kOutputCount> labels{
        &Labeltext1, &Labeltext2, &Labeltext3, &Labeltext4, &Labeltext5};
    // Image and number must be moved together. Output 1's image spans 120 to 840 with its centre
    // at 480; its number, 375 wide from 285, has its centre at 472.5, half a pixel off at 96 DPI.
    // The other pairs are as close.
    constexpr std::array<double, kOutputCount> imageLeft{120, 1140, 2160, 3180, 4200};
    constexpr std::array<double, kOutputCount> labelLeft{285, 1305, 2325, 3360, 4380};
    for (int i = 0; i < kOutputCount; ++i) {
        // Names and captions count from 1, the arrays from 0: i = 0 gives ImageButton1.
        const QString n = QString::number(i + 1);
        auto *img = ioImage(output, QStringLiteral("ImageButton") + n, imageLeft[i],
                            QStringLiteral("1"), builtinpictures::kButtonGrey);
        img->setAccessibleName(QStringLiteral("Output ") + n);
        images[i]->setMember0(img);
    }
    // The labels go in after all images so that each lies above its image.
    for (int i = 0; i < kOutputCount; ++i) {
        const QString n = QString::number(i + 1);
        auto *label = numberLabel(output, QStringLiteral("Labeltext") + n, n, labelLeft[i], 405,
                                  QPalette::HighlightedText);
        // outputPins is in output order, so output 1 takes element 0. Reordering the table changes
        // which pin a button stands for.
        setTag(label, QString::fromLatin1(outputPins[i]));
        label->setAccessibleName(QStringLiteral("Output ") + n + QStringLiteral(" number"));
        labels[i]->setMember0(label);
    }

    auto *allOn = placed(new ButtonControl(QStringLiteral("全部开"), frameio),
                         QStringLiteral("CommandAllon"), 600, 4080, 1335, 495);
    allOn->setAccessibleName(QStringLiteral("All on"));
    // Both all-outputs buttons start with the same Tag, so the Tag does not tell them apart; each
    // has its own handler.
    setTag(allOn, QStringLiteral("2"));
    CommandAllon.setMember0(allOn);

    auto *allOff = placed(new ButtonControl(QStringLiteral("全部关"), frameio),
                          QStringLiteral("CommandAlloff"), 3600, 4080, 1335, 495);
    allOff->setAccessibleName(QStringLiteral("All off"));
    setTag(allOff, QStringLiteral("2"));
    CommandAlloff.setMember0(allOff);

    // unloadWindow closes the members of this family, so a module link registered here is closed
    // with the window.
    auto *link = new SocketControl(frameio);
    link->setObjectName(QStringLiteral("Winsocket"));
    Winsocket.setMember0(link);

    auto *poll = makeTimer(frameio, QStringLiteral("Timer_SocketRead"), kModulePollMs);
    Timer_SocketRead.setMember0(poll);
    auto *resend = makeTimer(frameio, QStringLiteral("TimerResend"), kModuleRetryMs);
    setTag(resend, QString());
    TimerResend.setMember0(resend);
    auto *autosend = makeTimer(frameio, QStringLiteral("Timer_autosend"), kModuleRunStepMs);
    // Qt's default coarse timers may be off by about 5 percent of the interval; a precise timer
    // aims at millisecond accuracy, so the steps of a run stay evenly spaced.
    autosend->setTimerType(Qt::PreciseTimer);
    setTag(autosend, QStringLiteral("on"));
    Timer_autosend.setMember0(autosend);
}

// Runs once, after the controls exist. The lambdas capture indexes by value, because the loop
// variables are gone when a click arrives. Calling it again would connect the handlers twice, and
// one click would then act twice.
void Form1::connectHandlers()
{
    connect(MenuSearch, &QAction::triggered, this, &Form1::Command_search_Click);
    connect(MenuSearchAddress, &QAction::triggered, this, &Form1::MenuSearchAddress_Click);
    m_searchWait = new QTimer(this);
    m_searchWait->setSingleShot(true);
    m_searchWait->setInterval(kSearchWait);
    // Covers the paced search, whose last datagram leaves long after start() has returned. A
    // search sent all at once has its wait started by startModuleSearch instead.
    connect(m_search, &ModuleSearch::sendingFinished, m_searchWait, qOverload<>(&QTimer::start));
    connect(m_searchWait, &QTimer::timeout, this, &Form1::searchWait_Timer);
    connect(Command_search, &QPushButton::clicked, this, &Form1::Command_search_Click);
    connect(Command_openweb, &QPushButton::clicked, this, &Form1::Command_openweb_Click);
    for (int i : Label2.indexes()) {
        LabelControl *l = Label2[i];
        connect(l, &LabelControl::Click, this, [this, i] { Label2_Click(i); });
        // The label is its own context object, so the connection ends with the label and the
        // captured pointer is not used after it.
        connect(l, &LabelControl::MouseMove, l, [l] { setHoverCursor(l); });
    }
    connect(List1, &ListControl::Click, this, &Form1::List1_Click);
    // A double click does what the open button does, on the row selected in the list.
    connect(List1, &ListControl::DblClick, this, &Form1::Command_openweb_Click);
    // The panel's handlers get the member index, as every panel control is a family member.
    const int index = 0;
    ImageControl *status = ImageStatus[index];
    connect(status, &ImageControl::Click, this, [this, index] { ImageStatus_Click(index); });
    connect(status, &ImageControl::MouseMove, status, [status] { setHoverCursor(status); });

    // k counts from 1, as outputImage and outputLabel expect. Those two know 1 to 5, so a larger
    // kOutputCount needs new cases there too, or connect is handed a null pointer here.
    for (int k = 1; k <= kOutputCount; ++k) {
        ImageControl *img = outputImage(k, index);
        LabelControl *label = outputLabel(k, index);
        // A click on the number does what a click on its picture does.
        connect(img, &ImageControl::Click, this, [this, k, index] { ImageButton_Click(k, index); });
        connect(label, &LabelControl::Click, this,
                [this, k, index] { ImageButton_Click(k, index); });
        connect(img, &ImageControl::MouseMove, img, [img] { setHoverCursor(img); });
        connect(label, &LabelControl::MouseMove, label, [label] { setHoverCursor(label); });
    }

    connect(CommandAllon[index], &QPushButton::clicked, this,
            [this, index] { CommandAllon_Click(index); });
    connect(CommandAlloff[index], &QPushButton::clicked, this,
            [this, index] { CommandAlloff_Click(index); });
}

// Turns an output number and a member index into the control, as the outputs are separate families
// and not one array. Any k outside 1 to 5 gives null, so a caller whose number comes from data
// must check the result.
ImageControl *Form1::outputImage(int k, int index) const
{
    switch (k) {
    case 1:
        return ImageButton1[index];
    case 2:
        return ImageButton2[index];
    case 3:
        return ImageButton3[index];
    case 4:
        return ImageButton4[index];
    case 5:
        return ImageButton5[index];
    default:
        return nullptr;
    }
}

// Same numbering as outputImage. An output's state is split over the two controls: the label's Tag
// holds the pin, while the image has a Tag of its own.
LabelControl *Form1::outputLabel(int k, int index) const
{
    switch (k) {
    case 1:
        return Labeltext1[index];
    case 2:
        return Labeltext2[index];
    case 3:
        return Labeltext3[index];
    case 4:
        return Labeltext4[index];
    case 5:
        return Labeltext5[index];
    default:
        return nullptr;
    }
}

// There are two inputs, counted from 1; any other k gives null.
ImageControl *Form1::inputImage(int k, int index) const
{
    switch (k) {
    case 1:
        return ImageInput1[index];
    case 2:
        return ImageInput2[index];
    default:
        return nullptr;
    }
}

// ---- Load and close

void Form1::Form_Load()
{
    // Filled before the timers start, so that no tick finds the buffer empty.
    iobuf_init();
    // ApplyLanguage reads its texts through LangText, so the file must be loaded and the stored
    // language chosen before it runs.
    loc::LoadLanguageFile();
    loc::applyStoredLanguage();
    ApplyLanguage();
    // The poll and the retry timer run from the start; neither sends anything without a link.
    Timer_SocketRead[0]->start();
    TimerResend[0]->start();
}

// Copies the namespace's table, qualified because the member function and the field have similar
// names, into the window's own strings, so changes to m_iobuf leave the table as it is. The table
// needs at least as many entries as m_iobuf.
void Form1::iobuf_init()
{
    for (std::size_t i = 0; i < m_iobuf.size(); ++i)
        m_iobuf[i] = QString::fromLatin1(wifiio::iobuf[i]);
}

// Closes the module links first, then ends the program through the caller's endProgram if one was
// given. Otherwise quit() asks the event loop to end; it returns here, so the window still exists
// for the moment.
void Form1::unloadWindow()
{
    // ubound is the highest index, hence the inclusive comparison. An index without a member is
    // skipped.
    for (int i = 0; i <= Winsocket.ubound(); ++i) {
        if (SocketControl *s = Winsocket[i]) s->Close();
    }
    // Closing this window ends the program, whichever window is still open.
    if (m_options.endProgram)
        m_options.endProgram();
    else
        QCoreApplication::quit();
}

// ---- Texts

void Form1::AppendLog(const QString &text, int mode)
{
    // Mode 2 replaces the status line and leaves the log alone; the line keeps at most
    // kStatusLineMaxChars characters.
    if (mode == 2)
        TextReceive->setText(text);
    else
        WindowShell::AppendLog(text, mode);
    // Raised for every mode with the full text, even where the status line has cut it.
    emit logWritten(text, mode);
}

// Sets the texts of existing controls only, so it can run again after a change of language. Each
// run also logs the help text again.
void Form1::ApplyLanguage()
{
    // The version follows the name directly after a V: a name "Abc" gives "AbcV1.1.14".
    setWindowTitle(LangText(QStringLiteral("lang_appname")) + u'V' + versionText());
    MenuFile->setText(LangText(QStringLiteral("lang_MenuFile")));
    SearchMenu->setTitle(LangText(QStringLiteral("lang_MenuSearch")));
    MenuSearch->setText(LangText(QStringLiteral("lang_MenuSearchNetwork")));
    MenuSearchAddress->setText(LangText(QStringLiteral("lang_MenuSearchAddress")));
    MenuAbout->setText(LangText(QStringLiteral("lang_MenuAbout")));
    MenuLang->setText(LangText(QStringLiteral("lang_english")));
    // This tooltip is also the text Label2_Click shows, so setting it here translates both.
    Label2[0]->setToolTip(LangText(QStringLiteral("lang_search_help")));
    // Member 1 comes from load(1), whose result buildControls checks too, so it may be absent.
    if (Label2[1]) Label2[1]->setToolTip(LangText(QStringLiteral("lang_open_help")));
    setCaption(Command_search, LangText(QStringLiteral("lang_Command_search")));
    setCaption(Command_openweb, LangText(QStringLiteral("lang_Command_open")));
    Command_search->setToolTip(LangText(QStringLiteral("lang_Cmd_search_tip")));
    Command_openweb->setToolTip(LangText(QStringLiteral("lang_CMD_open_tip")));
    List1->setToolTip(LangText(QStringLiteral("lang_List1_tip")));
    List1->setHeaderRow(LangText(QStringLiteral("lang_List1_AddItem_io")));
    FrameInfo[0]->setTitle(LangText(QStringLiteral("lang_FrameInfo")));
    ImageStatus[0]->setToolTip(LangText(QStringLiteral("lang_link")));
    Frame_input[0]->setTitle(LangText(QStringLiteral("lang_input")));
    Frame_output[0]->setTitle(LangText(QStringLiteral("lang_output")));
    setCaption(CommandAllon[0], LangText(QStringLiteral("lang_Command_allon")));
    setCaption(CommandAlloff[0], LangText(QStringLiteral("lang_Command_alloff")));
    Frame3->setTitle(LangText(QStringLiteral("lang_log")));
    AppendLog(LangText(QStringLiteral("lang_help")), 0);
}

// ---- Module search

void Form1::Command_search_Click()
{
    // Each adapter of this computer gets one datagram at its own subnet's broadcast address
    // (or the one subnet of an own address the caller gave).
    startModuleSearch({}, false);
}

void Form1::MenuSearchAddress_Click()
{
    // m_lastAddress is the last input that could be read as a range; unreadable input does not
    // replace it.
    const std::optional<QString> typed =
        askText(this, {LangText(QStringLiteral("lang_search_address_title")),
                       LangText(QStringLiteral("lang_search_address_prompt")), m_lastAddress});
    // Without a value nothing is searched. An empty text still counts as input and is left to
    // searchAddress to judge.
    if (typed) searchAddress(*typed);
}

// Returns true when the input gave at least one address to search and false after showing a
// message. True does not mean that datagrams went out, because startModuleSearch does not report a
// failed start.
bool Form1::searchAddress(const QString &input)
{
    const discovery::SearchAddressInput parsed = discovery::parseSearchAddress(input);
    QStringList hosts;
    if (parsed.range) {
        m_lastAddress = input.trimmed();
        // This computer does not answer its own search.
        const QSet<QString> own = ownIpv4Addresses();
        for (const discovery::SearchTarget &t :
             discovery::rangeTargets(*parsed.range, m_options.discoveryPort))
            if (!own.contains(t.host)) hosts << t.host;
    }
    if (hosts.isEmpty()) {
        // The list can be empty although the input was readable. Typing this computer's own
        // address gives a valid range whose one host is filtered out above; parsed.error says
        // nothing useful then, so NotUnicast is shown.
        const auto error = parsed.range ? discovery::SearchAddressError::NotUnicast : parsed.error;
        messageBox(this, LangText(discovery::searchAddressErrorKey(error)),
                   MessageIcon::Information, MessageButtons::Ok);
        return false;
    }
    startModuleSearch(hosts, true);
    return true;
}

// Describes the datagrams planned by the latest start, so it must be read before another search
// begins.
QString Form1::searchTried() const
{
    return discovery::describeTargets(m_search->sentTo());
}

// An empty host list selects the search by subnet broadcast, a filled one sends to exactly those
// addresses. The old results are dropped even if the start then fails, which leaves the header row
// alone in the list.
void Form1::startModuleSearch(const QStringList &hosts, bool paced)
{
    // Otherwise the wait of an earlier search could run out during this one and report too early
    // that nothing answered.
    m_searchWait->stop();
    List1->clear();
    List1->addRow(LangText(QStringLiteral("lang_List1_AddItem_io")));
    m_search->setTargets(hosts);
    // The pace stays set between searches, so it must go back to 0 after a range search.
    m_search->setPace(paced ? discovery::kSearchPaceMs : 0);
    // Without an own address or adapter there is nowhere to send to; a busy local port fails
    // the send. Neither is reported.
    if (m_search->start().isError()) return;
    // A range's wait starts after its last datagram.
    if (!m_search->isSending()) m_searchWait->start();
}

// The header counts as a row, so a count above 1 means that at least one module has answered and
// nothing is logged. The timer is single-shot, so a search is reported at most once.
void Form1::searchWait_Timer()
{
    // Replies are listed for as long as they come; this only tells a user where the search went
    // when nothing has answered so far.
    if (List1->ListCount() > 1) return;
    AppendLog(LangText(QStringLiteral("lang_receive_timeout")), 1);
    AppendLog(LangText(QStringLiteral("lang_search_tried")) + searchTried(), 1);
}

// Only copies the row's address into the panel's address field; it opens no link.
void Form1::List1_Click()
{
    const int r = List1->ListIndex();
    if (r == 0) {
        // Clearing the selection also keeps the open command from acting on the header.
        List1->setListIndex(-1); // the header row selects nothing
        return;
    }
    if (r < 0) return;
    TextIp[0]->setText(ipFromRow(List1->rowText(r)));
}

// Index 0 is the header and a negative one means no selection; both end without a message. The
// address comes from the list row, so one typed into TextIp has no effect here.
void Form1::Command_openweb_Click()
{
    const int r = List1->ListIndex();
    if (r <= 0) return;
    openDevicePage(ipFromRow(List1->rowText(r)));
}

// The help is the label's own tooltip, so it is in the language last applied and differs by index:
// 0 explains the search, 1 the open command.
void Form1::Label2_Click(int index)
{
    LabelControl *l = Label2[index];
    if (!l) return;
    messageBox(this, l->toolTip(), MessageIcon::Information, MessageButtons::Ok, QString());
}

} // namespace wifiio
