// Qt-backed system services with test redirections.
#include "Services.h"
#include "Version.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QWidget>

namespace platform {
namespace {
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
    if (!appDirOverride().isEmpty())
        return appDirOverride();
    return QCoreApplication::applicationDirPath();
}

void setAppDirOverride(const QString &dir) { appDirOverride() = dir; }

int localeIdForName(const QString &name)
{
    // "zh_CN.UTF-8", "zh-TW", "en_US@euro": language and territory are what count.
    QString n = name.section(u'.', 0, 0).section(u'@', 0, 0);
    n.replace(u'-', u'_');
    const QString lang = n.section(u'_', 0, 0).toLower();
    const QString territory = n.section(u'_', 1, 1).toUpper();
    if (lang == u"zh") {
        if (territory == u"TW" || territory == u"HANT")
            return kLocaleChineseTaiwan;
        if (territory == u"CN" || territory == u"HANS" || territory.isEmpty())
            return kLocaleChinesePrc;
        return 3076; // Chinese of another territory (Hong Kong and others)
    }
    if (lang == u"en" && (territory == u"US" || territory.isEmpty()))
        return kLocaleEnglishUs;
    return 0x0400; // any other locale: "user default", none of the identifiers above
}

int defaultLocaleId()
{
    if (localeOverride())
        return *localeOverride();
    return localeIdForName(QLocale::system().name());
}

void setDefaultLocaleOverride(std::optional<int> lcid) { localeOverride() = lcid; }

bool openUrl(const QUrl &url)
{
    if (urlHandler())
        return urlHandler()(url);
    return QDesktopServices::openUrl(url);
}

void setUrlHandler(UrlHandler handler) { urlHandler() = std::move(handler); }

bool startCommand(const QString &program, const QStringList &arguments)
{
    if (commandHandler())
        return commandHandler()(program, arguments);
    return QProcess::startDetached(program, arguments);
}

void setCommandHandler(CommandHandler handler) { commandHandler() = std::move(handler); }

MessageAnswer messageBox(QWidget *parent, const QString &text, MessageIcon icon,
                         MessageButtons buttons, const std::optional<QString> &title)
{
    MessageRequest req{text, title ? *title : appTitle(), icon, buttons};
    if (messageHandler())
        return messageHandler()(req);
    QMessageBox box(parent);
    box.setText(req.text);
    box.setWindowTitle(req.title);
    box.setIcon(icon == MessageIcon::Information ? QMessageBox::Information : QMessageBox::NoIcon);
    box.setStandardButtons(buttons == MessageButtons::OkCancel
                               ? QMessageBox::Ok | QMessageBox::Cancel
                               : QMessageBox::StandardButtons(QMessageBox::Ok));
    return box.exec() == QMessageBox::Cancel ? MessageAnswer::Cancel : MessageAnswer::Ok;
}

void setMessageHandler(MessageHandler handler) { messageHandler() = std::move(handler); }

std::optional<QString> askText(QWidget *parent, const TextQuestion &question)
{
    if (textQuestionHandler())
        return textQuestionHandler()(question);
    QInputDialog dialog(parent);
    dialog.setWindowTitle(question.title);
    dialog.setLabelText(question.label);
    dialog.setTextValue(question.text);
    dialog.setInputMode(QInputDialog::TextInput);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue();
}

void setTextQuestionHandler(TextQuestionHandler handler)
{
    textQuestionHandler() = std::move(handler);
}

void setHoverCursor(QWidget *w)
{
    if (w && w->cursor().shape() != Qt::PointingHandCursor)
        w->setCursor(Qt::PointingHandCursor);
}

} // namespace platform
