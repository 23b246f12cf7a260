// The window controls the program builds on: images, labels, frames, buttons, a list box and
// timers, each keeping a Tag and raising Click / DblClick / MouseMove like the windows expect.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

namespace platform
{

// A picture box. With stretch on, the picture is scaled to the box.
class ImageControl : public QLabel
{
    Q_OBJECT
  public:
    explicit ImageControl(QWidget *parent = nullptr);

    // Loads a picture file, or a built-in picture by its name. A file is decoded once while it
    // stays unchanged (see PictureCache.h). A missing or unreadable file leaves the picture as it
    // was and returns false.
    bool loadPicture(const QString &path);
    // Loads "<program folder>/<name>", e.g. "on.jpg".
    bool loadAppPicture(const QString &name);
    void setPicture(const QPixmap &pixmap);
    QPixmap picture() const { return m_picture; }
    // Which file was loaded last (empty for a built-in picture); tests read it.
    QString pictureSource() const { return m_source; }
    void setPictureSource(const QString &s) { m_source = s; }
    // How many pictures were asked for with loadPicture so far (decoded or found decoded).
    int pictureLoads() const { return m_loads; }

    void setStretch(bool on);
    bool stretch() const { return m_stretch; }

    // textValue() of the Tag, kept as the Tag changes: the marks read it for each relay of
    // every reply, and looking a dynamic property up by name walks all of QLabel's properties.
    double tagNumber() const { return m_tagNumber; }

    ImageControl *clone(QWidget *parent) const;

  signals:
    void Click();
    void DblClick();
    void MouseMove();

  protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    bool event(QEvent *e) override;
    // A stretched picture is drawn from one scaled copy per picture and size, shared by every
    // image that shows it: nine panels of twelve relays are 108 images of two pictures, and each
    // label scaling its own copy at its first paint held the window up for milliseconds.
    void paintEvent(QPaintEvent *e) override;

  private:
    bool coversItself() const;
    void updateOpaque();

    QPixmap m_picture;
    QPixmap m_scaled;        // the shared scaled copy this image draws
    qint64 m_scaledFrom = 0; // cacheKey() of the picture it was scaled from
    QString m_source;
    bool m_stretch = false;
    bool m_pressed = false;
    int m_loads = 0;
    double m_tagNumber = 0;
};

class LabelControl : public QLabel
{
    Q_OBJECT
  public:
    explicit LabelControl(const QString &text = {}, QWidget *parent = nullptr);
    LabelControl *clone(QWidget *parent) const;

  signals:
    void Click();
    void DblClick();
    void MouseMove();

  protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;

  private:
    bool m_pressed = false;
};

// A container with a caption. DblClick comes only from its own surface, not from controls
// inside it.
class FrameControl : public QGroupBox
{
    Q_OBJECT
  public:
    explicit FrameControl(const QString &caption = {}, QWidget *parent = nullptr);
    FrameControl *clone(QWidget *parent) const;

  signals:
    void DblClick();

  protected:
    void mouseDoubleClickEvent(QMouseEvent *e) override;
};

class ButtonControl : public QPushButton
{
    Q_OBJECT
  public:
    explicit ButtonControl(const QString &caption = {}, QWidget *parent = nullptr);
};

// Single-selection list box. Click is raised when a person clicks a row and whenever the
// selected row changes, also by code; DblClick on a double-click.
class ListControl : public QListWidget
{
    Q_OBJECT
  public:
    // A row shows at most this many characters of its text (then "…"); the row keeps the whole
    // text. A row of tens of thousands of characters (a 64 KB datagram listed as it came) made
    // every repaint of the list lay out all of them: a fraction of a second each time.
    static constexpr int kShownChars = 256;

    explicit ListControl(QWidget *parent = nullptr);

    // The selected row, or -1.
    int ListIndex() const;
    // -1 clears the selection.
    void setListIndex(int row);
    int ListCount() const { return count(); }
    // The whole text of the row, also where the list shows only its beginning.
    QString rowText(int row) const;
    void addRow(const QString &text);
    // Row 0 is the list's header: sets its text, adding the row to an empty list.
    void setHeaderRow(const QString &text);

  signals:
    void Click();
    void DblClick();

  protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;

  private:
    bool m_inPress = false;
};

// A timer that keeps a Tag like the other controls.
class TimerControl : public QTimer
{
    Q_OBJECT
  public:
    explicit TimerControl(QObject *parent = nullptr);
    void setEnabled(bool on);
    bool isEnabled() const { return isActive(); }
    TimerControl *clone(QObject *parent) const;
};

// Sets a button's caption and makes it the button's accessible name, so a screen reader says
// what the window shows, in the window's language.
void setCaption(QAbstractButton *button, const QString &caption);

// Texts keep CR LF line ends (log, language texts); text boxes show them as plain line breaks.
QString displayText(QString s);

// Copies what a new member of a control family takes from member 0: font, colours, texts,
// tooltip, cursor, Tag and the twips geometry. The copy is hidden.
void copyControlBasics(const QWidget *from, QWidget *to);

} // namespace platform
