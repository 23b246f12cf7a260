// Qt-backed system services with test redirections.
#include "Services.h"
#include "platform/Version.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QUrl>
#include <QWidget>

namespace platform
{
namespace
{
// This and the four accessors below keep each override in a function-local static, so it is
// constructed on first use even when a setter runs early. Getter and setter reach the same object
// through the returned reference.
QString &appDirOverride()
{
    static QString dir;
    return dir;
}
std::optional<int> &localeOverride()
{
    static std::optional<int> id;
    return id;
}
UrlHandler &urlHandler()
{
    static UrlHandler h;
    return h;
}
CommandHandler &commandHandler()
{
    static CommandHandler h;
    return h;
}
MessageHandler &messageHandler()
{
    static MessageHandler h;
    return h;
}
TextQuestionHandler &textQuestionHandler()
{
    static TextQuestionHandler h;
    return h;
}
} // namespace

QString appDir()
{
    // Without an override a QCoreApplication must already exist, as applicationDirPath() has no
    // path to give before that.
    if (!appDirOverride().isEmpty()) return appDirOverride();
    return QCoreApplication::applicationDirPath();
}

void setAppDirOverride(const QString &dir)
{
    appDirOverride() = dir;
}

int localeIdForName(const QString &name)
{
    // "zh_CN.UTF-8", "zh-TW", "en_US@euro": language and territory are what count.
    QString n = name.section(u'.', 0, 0).section(u'@', 0, 0);
    // One separator for both spellings: "zh-TW" becomes "zh_TW", splits into "zh" and "TW", and
    // gives 1028.
    n.replace(u'-', u'_');
    const QString lang = n.section(u'_', 0, 0).toLower();
    // Only the second field counts, so "zh_Hant_TW" is decided by its script, "HANT". A name with
    // one field gives an empty territory.
    const QString territory = n.section(u'_', 1, 1).toUpper();
    if (lang == u"zh") {
        if (territory == u"TW" || territory == u"HANT") return kLocaleChineseTaiwan;
        if (territory == u"CN" || territory == u"HANS" || territory.isEmpty())
            return kLocaleChinesePrc;
        return 3076; // Chinese of another territory (Hong Kong and others)
    }
    // Plain "en" counts as US English, while "en_GB" falls through to the last return.
    if (lang == u"en" && (territory == u"US" || territory.isEmpty())) return kLocaleEnglishUs;
    return 0x0400; // any other locale: "user default", none of the identifiers above
}

int defaultLocaleId()
{
    // Tested for presence, not for value, so an override of 0 is still used.
    if (localeOverride()) return *localeOverride();
    return localeIdForName(QLocale::system().name());
}

void setDefaultLocaleOverride(std::optional<int> lcid)
{
    localeOverride() = lcid;
}

bool openUrl(const QUrl &url)
{
    if (urlHandler()) return urlHandler()(url);
    return QDesktopServices::openUrl(url);
}

// The handler stays for the whole process until it is replaced, so whatever it captures must live
// that long.
void setUrlHandler(UrlHandler handler)
{
    urlHandler() = std::move(handler);
}

bool startCommand(const QString &program, const QStringList &arguments)
{
    if (commandHandler()) return commandHandler()(program, arguments);
    return QProcess::startDetached(program, arguments);
}

void setCommandHandler(CommandHandler handler)
{
    commandHandler() = std::move(handler);
}

MessageAnswer messageBox(QWidget *parent, const QString &text, MessageIcon icon,
                         MessageButtons buttons, const std::optional<QString> &title)
{
    // Built before the handler is asked, so a handler sees the same final title the real box would
    // show.
    MessageRequest req{text, title ? *title : appTitle(), icon, buttons};
    if (messageHandler()) return messageHandler()(req);
    QMessageBox box(parent);
    box.setTextFormat(Qt::PlainText); // a text that looks like HTML is shown as it is
    box.setText(req.text);
    box.setWindowTitle(req.title);
    box.setIcon(icon == MessageIcon::Information ? QMessageBox::Information : QMessageBox::NoIcon);
    box.setStandardButtons(buttons == MessageButtons::OkCancel
                               ? QMessageBox::Ok | QMessageBox::Cancel
                               : QMessageBox::StandardButtons(QMessageBox::Ok));
    // exec() runs a nested event loop, so timers and sockets go on delivering while the box is
    // open. With OK alone, Escape also counts as OK.
    return box.exec() == QMessageBox::Cancel ? MessageAnswer::Cancel : MessageAnswer::Ok;
}

void setMessageHandler(MessageHandler handler)
{
    messageHandler() = std::move(handler);
}

std::optional<QString> askText(QWidget *parent, const TextQuestion &question)
{
    if (textQuestionHandler()) return textQuestionHandler()(question);
    QInputDialog dialog(parent);
    dialog.setWindowTitle(question.title);
    dialog.setLabelText(question.label);
    dialog.setTextValue(question.text);
    dialog.setInputMode(QInputDialog::TextInput);
    // Cancelling gives nullopt, whereas OK on an emptied field gives an empty string; callers can
    // tell the two apart.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

void setTextQuestionHandler(TextQuestionHandler handler)
{
    textQuestionHandler() = std::move(handler);
}

void setHoverCursor(QWidget *w)
{
    // cursor() reports the parent's shape when the widget has none of its own, so a child of a
    // pointing parent is left alone.
    if (w && w->cursor().shape() != Qt::PointingHandCursor) w->setCursor(Qt::PointingHandCursor);
}

void openDevicePage(const QString &host)
{
#ifdef Q_OS_WIN
    // Forget cached hardware addresses first, so a device that changed its address is reached.
    startCommand(QStringLiteral("cmd.exe"),
                 {QStringLiteral("/c"), QStringLiteral("arp"), QStringLiteral("-d")});
#endif
    // The host becomes the URL's host: it is never handed to a shell.
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    // With an empty host the scheme alone can still pass isValid(), hence the second test.
    if (url.isValid() && !url.host().isEmpty()) openUrl(url);
}

void centreOnScreen(QWidget *window)
{
    QScreen *s = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    // The available area leaves out panels and carries the screen's offset, so a second monitor
    // works too.
    const QRect g = s->availableGeometry();
    // Uses the current size, so size the window first: 800x600 in an area of 1920x1040 at 0,0 goes
    // to 959-400, 519-300, that is 559,219.
    window->move(g.center() - QPoint(window->width() / 2, window->height() / 2));
}

// The order of the calls is the order on the bar. The bar owns the entries, so the returned
// pointers are valid only while it lives.
WindowMenus addWindowMenus(QMenuBar *bar)
{
    const auto add = [bar](const char *name, const QString &caption) {
        QAction *a = bar->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    WindowMenus m;
    m.MenuFile = add("MenuFile", QStringLiteral("文件(&F)"));
    m.SearchMenu = bar->addMenu(QStringLiteral("搜索(&S)"));
    m.SearchMenu->setObjectName(QStringLiteral("SearchMenu"));
    m.MenuSearch = m.SearchMenu->addAction(QStringLiteral("搜索局域网(&N)"));
    m.MenuSearch->setObjectName(QStringLiteral("MenuSearch"));
    m.MenuSearchAddress = m.SearchMenu->addAction(QStringLiteral("搜索指定地址(&A)…"));
    m.MenuSearchAddress->setObjectName(QStringLiteral("MenuSearchAddress"));
    m.MenuLang = add("MenuLang", QStringLiteral("English(&L)"));
    m.MenuAbout = add("MenuAbout", QStringLiteral("关于(&A)"));
    return m;
}

} // namespace platform
