// Control classes: click/double-click/move events, pictures and copies for control families.
#include "Controls.h"
#include "PictureCache.h"
#include "Services.h"
#include "Tag.h"
#include "Twips.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QVariant>

#include <cmath>

namespace platform
{

QString displayText(QString s)
{
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(u'\r', u'\n');
    return s;
}

void copyControlBasics(const QWidget *from, QWidget *to)
{
    to->setObjectName(from->objectName());
    to->setFont(from->font());
    to->setPalette(from->palette());
    to->setStyleSheet(from->styleSheet());
    to->setToolTip(from->toolTip());
    to->setAccessibleName(from->accessibleName());
    to->setAutoFillBackground(from->autoFillBackground());
    to->setMouseTracking(from->hasMouseTracking());
    if (from->testAttribute(Qt::WA_SetCursor)) to->setCursor(from->cursor());
    for (const QByteArray &name : from->dynamicPropertyNames())
        to->setProperty(name.constData(), from->property(name.constData()));
    to->setEnabled(from->isEnabled());
    applyTwips(to);
    to->hide();
}

// ---- ImageControl

ImageControl::ImageControl(QWidget *parent) : QLabel(parent)
{
    setMouseTracking(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

bool ImageControl::loadPicture(const QString &path)
{
    ++m_loads;
    const QPixmap picture = pictureFromFile(path);
    if (picture.isNull()) return false;
    m_source = path;
    setPicture(picture);
    return true;
}

bool ImageControl::loadAppPicture(const QString &name)
{
    return loadPicture(appDir() + u'/' + name);
}

void ImageControl::setPicture(const QPixmap &pixmap)
{
    m_picture = pixmap;
    // The same picture again (shared by the cache) would only drop the label's scaled copy.
    if (!pixmap.isNull() && this->pixmap().cacheKey() == pixmap.cacheKey()) return;
    setPixmap(pixmap);
    updateOpaque();
}

void ImageControl::setStretch(bool on)
{
    m_stretch = on;
    setScaledContents(on);
    updateOpaque();
}

bool ImageControl::coversItself() const
{
    // A picture without transparency stretched over the whole box (no frame, no margin) at a
    // whole device pixel ratio hides everything behind it.
    const QPixmap shown = pixmap();
    const qreal dpr = devicePixelRatio();
    return hasScaledContents() && !shown.isNull() && !shown.hasAlphaChannel() &&
           frameWidth() == 0 && margin() == 0 && styleSheet().isEmpty() && dpr == std::round(dpr);
}

void ImageControl::updateOpaque()
{
    // Then the box behind it (a panel's frame) need not be drawn again whenever the picture
    // changes: a reply that changes every relay of nine panels redrew nine frames for it.
    setAttribute(Qt::WA_OpaquePaintEvent, coversItself());
}

ImageControl *ImageControl::clone(QWidget *parent) const
{
    auto *c = new ImageControl(parent);
    c->setStretch(m_stretch);
    c->setAlignment(alignment());
    c->m_picture = m_picture;
    c->m_source = m_source;
    c->setPixmap(m_picture);
    copyControlBasics(this, c);
    c->updateOpaque();
    return c;
}

void ImageControl::paintEvent(QPaintEvent *e)
{
    if (testAttribute(Qt::WA_OpaquePaintEvent) && !coversItself()) {
        // Moved to a screen with a fractional pixel ratio, say: the box behind is drawn again.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        update();
    }
    const QPixmap shown = pixmap();
    if (!hasScaledContents() || shown.isNull() || !styleSheet().isEmpty()) {
        QLabel::paintEvent(e);
        return;
    }
    // What QLabel draws for a scaled picture, from the shared copy.
    QPainter painter(this);
    drawFrame(&painter);
    QRect cr = contentsRect();
    cr.adjust(margin(), margin(), -margin(), -margin());
    const qreal dpr = devicePixelRatio();
    // The copy last drawn serves again while picture and size stay (repaints of a steady
    // panel); only a change looks in the shared cache.
    const QSize size = cr.size() * dpr;
    if (m_scaled.isNull() || m_scaledFrom != shown.cacheKey() || m_scaled.size() != size ||
        m_scaled.devicePixelRatio() != dpr) {
        m_scaled = scaledPicture(shown, size, dpr);
        m_scaledFrom = shown.cacheKey();
    }
    QPixmap pix = m_scaled;
    if (!isEnabled()) {
        QStyleOption opt;
        opt.initFrom(this);
        pix = style()->generatedIconPixmap(QIcon::Disabled, pix, &opt);
    }
    style()->drawItemPixmap(&painter, cr, QStyle::visualAlignment(layoutDirection(), alignment()),
                            pix);
}

bool ImageControl::event(QEvent *e)
{
    if (e->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent *>(e)->propertyName() == "Tag")
        m_tagNumber = tagValue(this);
    return QLabel::event(e);
}

void ImageControl::mousePressEvent(QMouseEvent *e)
{
    m_pressed = e->button() == Qt::LeftButton;
    e->accept();
}

void ImageControl::mouseReleaseEvent(QMouseEvent *e)
{
    const bool click =
        m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    e->accept();
    if (click) emit Click();
}

void ImageControl::mouseDoubleClickEvent(QMouseEvent *e)
{
    e->accept();
    if (e->button() != Qt::LeftButton) return; // only the left button clicks
    // The first press of a double-click gave Click already; the second gives DblClick only, so
    // a double-click on a relay image sends one command, not two.
    emit DblClick();
}

void ImageControl::mouseMoveEvent(QMouseEvent *e)
{
    e->accept();
    emit MouseMove();
}

// ---- LabelControl

LabelControl::LabelControl(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    // Texts come from lang.txt and from devices: one that looks like HTML is shown as it is.
    setTextFormat(Qt::PlainText);
    setMouseTracking(true);
}

LabelControl *LabelControl::clone(QWidget *parent) const
{
    auto *c = new LabelControl(text(), parent);
    c->setAlignment(alignment());
    c->setWordWrap(wordWrap());
    c->setAttribute(Qt::WA_TranslucentBackground, testAttribute(Qt::WA_TranslucentBackground));
    copyControlBasics(this, c);
    return c;
}

void LabelControl::mousePressEvent(QMouseEvent *e)
{
    m_pressed = e->button() == Qt::LeftButton;
    e->accept();
}

void LabelControl::mouseReleaseEvent(QMouseEvent *e)
{
    const bool click =
        m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    e->accept();
    if (click) emit Click();
}

void LabelControl::mouseDoubleClickEvent(QMouseEvent *e)
{
    e->accept();
    if (e->button() == Qt::LeftButton) emit DblClick(); // as for images: no second Click
}

void LabelControl::mouseMoveEvent(QMouseEvent *e)
{
    e->accept();
    emit MouseMove();
}

// ---- FrameControl

FrameControl::FrameControl(const QString &caption, QWidget *parent) : QGroupBox(caption, parent) {}

FrameControl *FrameControl::clone(QWidget *parent) const
{
    auto *c = new FrameControl(title(), parent);
    copyControlBasics(this, c);
    return c;
}

void FrameControl::mouseDoubleClickEvent(QMouseEvent *e)
{
    e->accept();
    if (e->button() == Qt::LeftButton) emit DblClick();
}

// ---- ButtonControl

ButtonControl::ButtonControl(const QString &caption, QWidget *parent) : QPushButton(caption, parent)
{
}

void setCaption(QAbstractButton *button, const QString &caption)
{
    button->setText(caption);
    QString spoken = caption;
    spoken.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(u'&')
        .replace(u'\x01', u'&');
    button->setAccessibleName(spoken);
}

// ---- ListControl

ListControl::ListControl(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    // A press moves the current row before it selects: its Click comes after the press.
    connect(this, &QListWidget::currentRowChanged, this, [this](int) {
        if (!m_inPress) emit Click();
    });
}

int ListControl::ListIndex() const
{
    // The selected row, not the current one: Ctrl+click deselects a row that stays current.
    const QModelIndexList rows = selectionModel()->selectedIndexes();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ListControl::setListIndex(int row)
{
    if (row < 0) {
        setCurrentRow(-1);
        clearSelection();
        return;
    }
    setCurrentRow(row);
}

namespace
{
constexpr int kWholeTextRole = Qt::UserRole + 1;

QString shownText(const QString &text)
{
    return text.size() <= ListControl::kShownChars
               ? text
               : text.left(ListControl::kShownChars) + QChar(0x2026);
}
} // namespace

void ListControl::setHeaderRow(const QString &text)
{
    if (count() > 0)
        item(0)->setText(text);
    else
        addRow(text);
}

QString ListControl::rowText(int row) const
{
    const QListWidgetItem *it = item(row);
    if (!it) return QString();
    // A row whose text was set anew since it was added is that new text.
    const QString whole = it->data(kWholeTextRole).toString();
    return !whole.isEmpty() && shownText(whole) == it->text() ? whole : it->text();
}

void ListControl::addRow(const QString &text)
{
    auto *it = new QListWidgetItem(shownText(text));
    if (text.size() > kShownChars) it->setData(kWholeTextRole, text);
    addItem(it);
}

void ListControl::mousePressEvent(QMouseEvent *e)
{
    const int before = currentRow();
    m_inPress = true;
    QListWidget::mousePressEvent(e);
    m_inPress = false;
    // A click on the row that is already selected changes nothing, yet it is a click.
    const QModelIndex idx = indexAt(e->position().toPoint());
    if (currentRow() != before ||
        (e->button() == Qt::LeftButton && idx.isValid() && idx.row() == before))
        emit Click();
}

void ListControl::mouseDoubleClickEvent(QMouseEvent *e)
{
    QListWidget::mouseDoubleClickEvent(e);
    if (e->button() == Qt::LeftButton) emit DblClick();
}

// ---- TimerControl

TimerControl::TimerControl(QObject *parent) : QTimer(parent) {}

void TimerControl::setEnabled(bool on)
{
    // Switching on a running timer leaves its count as it is; start() restarts it.
    if (on && !isActive())
        start();
    else if (!on)
        stop();
}

TimerControl *TimerControl::clone(QObject *parent) const
{
    auto *c = new TimerControl(parent);
    c->setObjectName(objectName());
    c->setInterval(interval());
    c->setTimerType(timerType());
    for (const QByteArray &name : dynamicPropertyNames())
        c->setProperty(name.constData(), property(name.constData()));
    return c;
}

} // namespace platform
