// Panel creation from the template, filling, closing, relay buttons, clicks and the template's
// layout.
#include "PanelArea.h"

#include "BuiltinPictures.h"
#include "Layout.h"
#include "discovery/DeviceTable.h"
#include "link/Marks.h"
#include "link/PanelLink.h"
#include "link/RelayProtocol.h"
#include "locale/LanguageTable.h"
#include "platform/Services.h"
#include "platform/Tag.h"
#include "platform/Twips.h"

#include <QApplication>
#include <QLineEdit>

namespace panels
{

using namespace platform;

namespace
{
// Runs the relay panels as families of controls, in which one index stands for one panel and index
// 0 is a hidden template that new panels are copied from. Opening takes the lowest free grid slot,
// loads a member from each family, gives them to a PanelLink and then fills in the device's data.
// Clicks come back with the panel's index and either close it or send a frame through its link.
// The slot table, the links and the families have to agree, so a failed opening and a close both
// free the slot and unload the members.
constexpr double kInfoCaptionPoints = 9;
// Has to match the height buildTemplate gives FrameInfo and the one templateLayout scales, or the
// caption's font drifts from the box.
constexpr double kDesignInfoHeight = 1200;

void setTextColour(QWidget *w, const QColor &c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

ImageControl *makeImage(QWidget *parent, const char *name, const QString &accessible,
                        const char *picture)
{
    auto *m = new ImageControl(parent);
    m->setObjectName(QString::fromLatin1(name));
    m->setAccessibleName(accessible);
    m->setStretch(true);
    m->loadPicture(QString::fromLatin1(picture));
    m->setPictureSource(QString()); // a built-in picture, not a file beside the program
    return m;
}

LabelControl *makeLabel(QWidget *parent, const char *name, const QString &caption, double points)
{
    auto *m = new LabelControl(caption, parent);
    m->setObjectName(QString::fromLatin1(name));
    m->setFont(songFont(points));
    return m;
}

// Font size first, then width, height and place, as the layout table orders them.
void apply(QWidget *w, const MemberGeometry &g)
{
    if (!w) return;
    if (g.fontSize) setFontSize(w, *g.fontSize);
    if (g.width) setTwWidth(w, *g.width);
    if (g.height) setTwHeight(w, *g.height);
    if (g.left) setTwLeft(w, *g.left);
    if (g.top) setTwTop(w, *g.top);
}

// Puts a new member into its panel's container and shows it; a later one lies in front.
void place(QWidget *member, QWidget *container, bool toFront = false)
{
    // setParent moves the widget to the parent's corner and hides it, which is why applyTwips and
    // show() come after it.
    member->setParent(container);
    applyTwips(member);
    if (toFront) member->raise();
    member->show();
}

QString relayName(int n)
{
    return QStringLiteral("Relay %1").arg(n);
}
} // namespace

PanelArea::PanelArea(FrameControl *Frame_main, PanelAreaHooks hooks, QObject *parent)
    : QObject(parent), m_frameMain(Frame_main), m_hooks(std::move(hooks))
{
    // The handlers have to be in place before the first panel is loaded, since they are what
    // connects a new member's events.
    wireFamilies();
}

void PanelArea::ensureTemplate()
{
    if (m_templateMade) return;
    // Set before the calls below, because layoutTemplate returns at once while the flag is false.
    m_templateMade = true;
    buildTemplate();
    // Picks up a caption given before the template existed. Null means none was given and keeps
    // the built-in one; an empty but non-null caption is applied.
    if (!m_infoCaption.isNull()) FrameInfo[0]->setTitle(m_infoCaption);
    layoutTemplate();
}

PanelArea::~PanelArea() = default;

void PanelArea::buildTemplate()
{
    // The template panel: never shown, never filled, never connected. New panels copy it as it
    // is when they are made.
    auto *frame = new FrameControl(QStringLiteral("Name"), m_frameMain);
    frame->setObjectName(QStringLiteral("Frameio"));
    frame->setFont(songFont(9));
    setTwGeometry(frame, 0, 0, kDesignPanelWidth, kDesignPanelHeight);
    frame->hide();
    Frameio.setMember0(frame);

    auto *timer = new TimerControl(this);
    timer->setObjectName(QStringLiteral("Timer_Socket"));
    timer->setInterval(boardlink::kPollIntervalMs);
    setTag(timer, QString::fromLatin1(boardlink::kPollAskCount));
    Timer_Socket.setMember0(timer);

    auto *info = new FrameControl(QStringLiteral("信息"), frame);
    info->setObjectName(QStringLiteral("FrameInfo"));
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSizeF(9);
    info->setFont(arial);
    setTwGeometry(info, 120, 240, kDesignInfoWidth, 1200);
    FrameInfo.setMember0(info);

    auto *close = makeLabel(frame, "LabelClose", QStringLiteral("X"), 9);
    close->setAccessibleName(QStringLiteral("Close panel"));
    setTextColour(close, QColor(192, 0, 0));
    // The layout sets only the font size and place of this label, so the size given here is the
    // one that stays.
    setTwGeometry(close, 0, 0, 135, 255);
    // Hidden on the template only; place() shows the copy in a real panel.
    close->hide();
    LabelClose.setMember0(close);

    LabelIp.setMember0(makeLabel(info, "LabelIp", QStringLiteral("IP: 192.168.0.7"), 9));
    LabelPort.setMember0(makeLabel(info, "LabelPort", QStringLiteral("Port: 23"), 9));
    LabelVoltage.setMember0(makeLabel(info, "LabelVoltage", QStringLiteral("Voltage: 220 V"), 9));

    ImageStatus.setMember0(makeImage(info, "ImageStatus", QStringLiteral("Link status"),
                                     builtinpictures::kStartGreen));

    auto *bypass =
        makeImage(frame, "ImageBypass", QStringLiteral("Bypass"), builtinpictures::kSquareOrange);
    setTag(bypass, QStringLiteral("1"));
    bypass->setCursor(Qt::WaitCursor);
    ImageBypass.setMember0(bypass);

    auto *normal =
        makeImage(frame, "ImageNormal", QStringLiteral("Normal"), builtinpictures::kSquareGreen);
    // The mark "1" stands for on: ImageNormal_Click reads it to choose between the off and the on
    // frame.
    setTag(normal, QStringLiteral("1"));
    ImageNormal.setMember0(normal);

    LabelBypass.setMember0(makeLabel(frame, "LabelBypass", QStringLiteral("Bypass"), 9));
    LabelNormal.setMember0(makeLabel(frame, "LabelNormal", QStringLiteral("Normal"), 9));

    const QColor numberColour = QApplication::palette().color(QPalette::HighlightedText);
    for (int n = 1; n <= kRelayButtons; ++n) {
        // Held in a variable so that the pointer from constData() stays valid during the call.
        const QByteArray buttonName = "ImageButton" + QByteArray::number(n);
        auto *button =
            makeImage(frame, buttonName.constData(), relayName(n), builtinpictures::kLampGreen);
        setTag(button, QStringLiteral("1"));
        m_buttons[n - 1].setMember0(button);

        const QByteArray numberName = "Labeltext" + QByteArray::number(n);
        auto *number = makeLabel(frame, numberName.constData(), QString::number(n), 9);
        number->setFont(songFont(9, true));
        number->setAccessibleName(relayName(n) + QStringLiteral(" number"));
        number->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // The number lies on top of its lamp, which has to show through.
        number->setAttribute(Qt::WA_TranslucentBackground);
        setTextColour(number, numberColour);
        m_numbers[n - 1].setMember0(number);
    }

    auto *socket = new SocketControl(this);
    socket->setObjectName(QStringLiteral("Winsocket"));
    Winsocket.setMember0(socket);
}

// The click handlers hold the index, not the link, and look the link up when the click comes, so a
// panel that has none by then is passed over. The hover handlers use the member itself as
// receiver, so that connection ends with it.
void PanelArea::wireFamilies()
{
    // Each member raises its events with its panel index.
    Frameio.onLoad = [this](int i, FrameControl *m) {
        connect(m, &FrameControl::DblClick, this, [this, i] { ClosePanel(i); });
    };
    LabelClose.onLoad = [this](int i, LabelControl *m) {
        connect(m, &LabelControl::Click, this, [this, i] { ClosePanel(i); });
    };
    ImageStatus.onLoad = [this](int i, ImageControl *m) {
        connect(m, &ImageControl::Click, this, [this, i] {
            if (boardlink::PanelLink *l = link(i)) l->ImageStatus_Click();
        });
        connect(m, &ImageControl::MouseMove, m, [m] { setHoverCursor(m); });
    };
    ImageNormal.onLoad = [this](int i, ImageControl *m) {
        connect(m, &ImageControl::Click, this, [this, i] { ImageNormal_Click(i); });
        connect(m, &ImageControl::MouseMove, m, [m] { setHoverCursor(m); });
    };
    ImageBypass.onLoad = [this](int i, ImageControl *m) {
        connect(m, &ImageControl::Click, this, [this, i] { ImageBypass_Click(i); });
        connect(m, &ImageControl::MouseMove, m, [m] { setHoverCursor(m); });
    };
    for (int n = 1; n <= kRelayButtons; ++n) {
        ImageButton(n).onLoad = [this, n](int i, ImageControl *m) {
            connect(m, &ImageControl::Click, this, [this, n, i] { ImageButton_Click(n, i); });
            connect(m, &ImageControl::MouseMove, m, [m] { setHoverCursor(m); });
        };
        // A click on the number is a click on its relay.
        Labeltext(n).onLoad = [this, n](int i, LabelControl *m) {
            connect(m, &LabelControl::Click, this, [this, n, i] { ImageButton_Click(n, i); });
            connect(m, &LabelControl::MouseMove, m, [m] { setHoverCursor(m); });
        };
    }
    // A closed panel's poll must not tick while its timer waits for deletion.
    Timer_Socket.onUnload = [](int, TimerControl *t) { t->stop(); };
    Winsocket.onUnload = [](int, SocketControl *s) { s->Close(); };
}

// Tests isOpen rather than CreatePanel's result, because CreatePanel also returns false for a
// panel that is already open. Such a panel is filled afresh from the device table; after a real
// failure the panel is not open and nothing more happens.
void PanelArea::DoNewFrame(int i)
{
    CreatePanel(i);
    if (isOpen(i)) FillPanel(i);
}

bool PanelArea::CreatePanel(int i)
{
    ensureTemplate();
    // The lowest free slot; slot 9 is never taken, so the search always ends by it.
    for (int s = 0; s < kSlotCount; ++s) {
        if (PanelSlots[s] == kSlotFree) {
            CurrentSlot = qint16(s);
            break;
        }
    }
    // With slots 0 to 8 taken the search stops at slot 9, which has no place in the 3 x 3 grid and
    // so stands for "full".
    if (CurrentSlot == kFullSlot) {
        messageBox(m_hooks.window, loc::LangText(QStringLiteral("lang_no_space")),
                   MessageIcon::Information, MessageButtons::Ok, QStringLiteral("提示"));
        return false;
    }
    // CurrentSlot itself must not change before createMembers has written it into the close label;
    // the local copy serves to free the slot on failure.
    const int slot = CurrentSlot;
    PanelSlots[slot] = kSlotTaken;

    // An open panel cannot be made again; that is no error worth a message.
    FrameControl *frame = i > 0 ? Frameio.load(i) : nullptr;
    // No frame was loaded, so there is nothing to unload: giving the slot back is enough.
    if (!frame) {
        PanelSlots[slot] = kSlotFree;
        return false;
    }
    // In an area 10800 wide the template is 3480 wide, so slot 4, in the middle column, starts at
    // (10800 - 151) / 3 + 158 = 3707, each division rounded down.
    const GridPlace p =
        gridPosition(slot, twWidth(m_frameMain), twHeight(m_frameMain), twWidth(Frameio[0]));
    setTwLeft(frame, p.left);
    setTwTop(frame, p.top);
    frame->show();

    if (!createMembers(i)) {
        // A partial panel is taken down again, so its index can be opened later.
        PanelSlots[slot] = kSlotFree;
        // No link needs removing here, since createMembers makes it only after its last check.
        unloadMembers(i);
        return false;
    }
    return true;
}

// Loads the members, puts them into their containers and makes the link last. It returns false at
// the first missing member and leaves those already loaded for CreatePanel to take down.
bool PanelArea::createMembers(int i)
{
    FrameControl *frame = Frameio[i];
    TimerControl *timer = Timer_Socket.load(i);
    if (!timer) return false;
    // Its first tick comes a full interval from now, after the current event.
    timer->setEnabled(true);

    FrameControl *info = FrameInfo.load(i);
    LabelControl *close = LabelClose.load(i);
    if (!info || !close) return false;
    // Ties the panel to its grid place: ClosePanel reads this number back to free the slot.
    setTag(close, QString::number(CurrentSlot));

    LabelControl *ip = LabelIp.load(i);
    LabelControl *port = LabelPort.load(i);
    LabelControl *voltage = LabelVoltage.load(i);
    ImageControl *status = ImageStatus.load(i);
    ImageControl *bypass = ImageBypass.load(i);
    ImageControl *normal = ImageNormal.load(i);
    LabelControl *bypassCaption = LabelBypass.load(i);
    LabelControl *normalCaption = LabelNormal.load(i);
    ImageControl *button1 = ImageButton(1).load(i);
    LabelControl *number1 = Labeltext(1).load(i);
    SocketControl *socket = Winsocket.load(i);
    if (!ip || !port || !voltage || !status || !bypass || !normal || !bypassCaption ||
        !normalCaption || !button1 || !number1 || !socket)
        return false;

    place(close, frame);
    place(info, frame);
    place(ip, info);
    place(port, info);
    place(voltage, info);
    // In front because the text labels reach under it: in a box 3015 wide the address label runs
    // from 75 to about 2713, while the picture starts at 2520.
    place(status, info, true);
    place(bypass, frame);
    place(normal, frame);
    place(bypassCaption, frame);
    place(normalCaption, frame);
    place(button1, frame);
    place(number1, frame, true);
    // All buttons are made whatever the device has; ArrangeRelayButtons later hides those above
    // its relay count.
    for (int n = 2; n <= kRelayButtons; ++n) {
        ImageControl *button = ImageButton(n).load(i);
        LabelControl *number = Labeltext(n).load(i);
        if (!button || !number) return false;
        place(button, frame);
        place(number, frame, true);
    }

    boardlink::PanelControls c;
    c.Frameio = frame;
    c.Timer_Socket = timer;
    c.Winsocket = socket;
    c.ImageStatus = status;
    c.ImageNormal = normal;
    c.ImageBypass = bypass;
    c.LabelVoltage = voltage;
    for (int n = 1; n <= kRelayButtons; ++n)
        c.ImageButton[n - 1] = ImageButton(n)[i];
    boardlink::LinkHooks hooks;
    hooks.table = m_hooks.table;
    hooks.appendLog = m_hooks.appendLog;
    // A guarded pointer, so a reply that comes after the text box is gone is dropped instead of
    // reaching a deleted widget.
    QPointer<QLineEdit> echo = m_hooks.TextReceive;
    hooks.showReceived = [echo](const QString &text) {
        // A steady board sends the same reply every second: the same text is left as it is.
        if (echo && echo->text() != text) echo->setText(text);
    };
    hooks.arrangeRelayButtons = [this](int index) { ArrangeRelayButtons(index); };
    // The link lives and dies with the panel's frame.
    m_links.insert(i, new boardlink::PanelLink(i, c, hooks, frame));
    return true;
}

// Copies the device's record into an open panel. It returns false, with the panel unchanged, for
// the template, an unknown device, a closed panel or a device without relays.
bool PanelArea::FillPanel(int i)
{
    auto &table = *m_hooks.table;
    if (i <= 0 || !table.contains(i) || !isOpen(i)) return false;
    const discovery::DeviceRecord &r = table.at(i);
    if (r.RelayCount <= 0) return false;
    if (LabelControl *l = LabelIp[i]) l->setText(QStringLiteral("IP: ") + r.Ip);
    // The port is shown as the unsigned number the socket uses.
    if (LabelControl *l = LabelPort[i])
        l->setText(QStringLiteral("Port: ") + QString::number(quint16(r.Port)));
    Frameio[i]->setTitle(r.Name);
    setTag(Frameio[i], QString::number(i));
    // The same call as a user's click on the status picture, so filling an open panel again
    // repeats that click.
    if (boardlink::PanelLink *l = link(i)) l->ImageStatus_Click();
    ArrangeRelayButtons(i);
    return true;
}

void PanelArea::ClosePanel(int i)
{
    if (i <= 0) return; // the template is never closed
    // The connection is closed while the panel's controls still exist. A panel without a link has
    // its socket closed directly.
    if (boardlink::PanelLink *l = link(i))
        l->closeLink();
    else if (SocketControl *s = Winsocket[i])
        s->Close();
    // Stays out of range when the label is gone or its tag is no number, and then no slot is
    // freed.
    long long slot = -1;
    // Has to run before unloadMembers, which takes away the label whose tag holds the slot. The
    // range check keeps the number inside the table.
    if (LabelControl *close = LabelClose[i];
        close && parseWholeNumber(tag(close), &slot) && slot >= 0 && slot < kSlotCount)
        PanelSlots[slot] = kSlotFree;
    // Removed before the frame that owns the link is unloaded, so link(i) cannot hand out a link
    // that is about to be deleted.
    m_links.remove(i);
    unloadMembers(i);
}

void PanelArea::unloadMembers(int i)
{
    // Every member goes; the deletion itself waits until the current event has returned.
    Timer_Socket.unload(i);
    LabelClose.unload(i);
    LabelIp.unload(i);
    LabelVoltage.unload(i);
    LabelPort.unload(i);
    ImageStatus.unload(i);
    ImageBypass.unload(i);
    ImageNormal.unload(i);
    LabelBypass.unload(i);
    LabelNormal.unload(i);
    Winsocket.unload(i);
    for (int n = 1; n <= kRelayButtons; ++n) {
        ImageButton(n).unload(i);
        Labeltext(n).unload(i);
    }
    // The containers go last, the information box before the frame that holds it. The link is a
    // child of the frame and goes with it.
    FrameInfo.unload(i);
    Frameio.unload(i);
}

void PanelArea::ArrangeRelayButtons(int i)
{
    auto &table = *m_hooks.table;
    if (!isOpen(i) || !table.contains(i)) return;
    // With a count of 8, relays 1 to 8 are shown and the rest hidden. A count of 0 hides them all.
    const int count = table.at(i).RelayCount;
    for (int n = 1; n <= kRelayButtons; ++n) {
        ImageControl *b = ImageButton(n)[i];
        LabelControl *l = Labeltext(n)[i];
        if (!b || !l) continue;
        if (count >= n) {
            // Worked out from the button's place, so repeated calls do not shift the label. A
            // button 720 wide and a label 225 wide give 495 / 2 = 247; a label wider than its
            // button gives a negative offset and starts to its left.
            setTwLeft(l, twLeft(b) + double(centringOffset(twWidth(b), twWidth(l))));
            setTwTop(l, twTop(b) + double(centringOffset(twHeight(b), twHeight(l))));
            l->show();
            b->show();
        } else {
            l->hide();
            b->hide();
        }
    }
}

// A frame for a panel without a link is dropped silently.
void PanelArea::SendToPanel(int i, const QByteArray &frame)
{
    if (boardlink::PanelLink *l = link(i)) l->SendToPanel(frame);
}

// Serves both the lamp and the number on it. It only sends the frame and leaves the lamp's picture
// and mark as they are.
void PanelArea::ImageButton_Click(int n, int i)
{
    SendToPanel(i, boardlink::switchFrame(n));
}

void PanelArea::ImageNormal_Click(int i)
{
    // Only the Normal image looks at its mark: on ("1") asks for off, anything else for on.
    ImageControl *normal = ImageNormal[i];
    if (!normal) return;
    SendToPanel(i, tag(normal) == QLatin1String("1") ? boardlink::normalOffFrame()
                                                     : boardlink::normalOnFrame());
}

void PanelArea::ImageBypass_Click(int i)
{
    SendToPanel(i, boardlink::bypassFrame());
}

// Leaves out index 0, the template, which is in the family but is not a panel.
QList<int> PanelArea::openPanels() const
{
    QList<int> open;
    for (int i : Frameio.indexes())
        if (i > 0) open.append(i);
    return open;
}

// Stops the polls and closes the connections, but leaves panels, links and slots in place;
// ClosePanel is what takes a panel down.
void PanelArea::closeAllSockets()
{
    for (int i = 0; i <= Winsocket.ubound(); ++i) {
        if (!Winsocket.exists(i)) continue; // a closed panel's index
        // The window is going away: no poll tick may connect again.
        if (TimerControl *t = Timer_Socket[i]) t->stop();
        // Going through the link is for real panels; the template at index 0 has none, so its
        // socket is closed directly.
        if (boardlink::PanelLink *l = link(i))
            l->closeLink();
        else
            Winsocket[i]->Close();
    }
}

// Changes the template only: panels opened later take the new caption, while those already open
// keep theirs. Before the template exists the caption is just kept for ensureTemplate.
void PanelArea::setTemplateInfoCaption(const QString &caption)
{
    m_infoCaption = caption;
    if (m_templateMade) FrameInfo[0]->setTitle(caption);
}

// Fits the template to the panel area. Open panels are not touched, so a new size shows only in
// panels made afterwards.
void PanelArea::layoutTemplate()
{
    if (!m_templateMade) return;
    const QSizeF area(twWidth(m_frameMain), twHeight(m_frameMain));
    // The layout depends on nothing but the area's size, so an unchanged area needs no new pass.
    if (area == m_templateFittedTo) return;
    m_templateFittedTo = area;
    FrameControl *frame = Frameio[0];
    const PanelSize size = templatePanelSize(area.width(), area.height());
    setTwWidth(frame, size.width);
    setTwHeight(frame, size.height);

    // Works from the frame's size as read back, so the frame has to be resized first.
    const TemplateLayout t = templateLayout(twWidth(frame), twHeight(frame));
    // Comes before the caption's font, which is worked out from the box's new height: a box 800
    // high gets 9 * 800 / 1200 = 6 pt.
    apply(FrameInfo[0], t.FrameInfo);
    // The box's 9 pt caption belongs to the box's design height of 1200; it is scaled with the
    // box, or it would be drawn over the address line, a seventh of the box's height below its top.
    setFontSize(FrameInfo[0], kInfoCaptionPoints * twHeight(FrameInfo[0]) / kDesignInfoHeight);
    apply(LabelIp[0], t.LabelIp);
    apply(LabelPort[0], t.LabelPort);
    apply(LabelVoltage[0], t.LabelVoltage);
    apply(ImageStatus[0], t.ImageStatus);
    apply(LabelClose[0], t.LabelClose);
    apply(ImageBypass[0], t.ImageBypass);
    apply(ImageNormal[0], t.ImageNormal);
    for (int n = 1; n <= kRelayButtons; ++n)
        apply(ImageButton(n)[0], t.ImageButton[n - 1]);
    apply(LabelBypass[0], t.LabelBypass);
    apply(LabelNormal[0], t.LabelNormal);
    // The numbers' fonts first, then their sizes and places.
    for (int n = 1; n <= kRelayButtons; ++n)
        apply(Labeltext(n)[0], {t.Labeltext[n - 1].fontSize, {}, {}, {}, {}});
    for (int n = 1; n <= kRelayButtons; ++n) {
        MemberGeometry g = t.Labeltext[n - 1];
        // The first pass has set the font; with the field empty, apply() touches only size and
        // place.
        g.fontSize.reset();
        apply(Labeltext(n)[0], g);
    }
}

void PanelArea::ledon(ImageControl *image)
{
    boardlink::ledon(image);
}
void PanelArea::ledoff(ImageControl *image)
{
    boardlink::ledoff(image);
}

} // namespace panels
