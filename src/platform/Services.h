// System services the windows use: the program's folder, the default locale, opening a URL,
// starting a command, message boxes and the hover cursor. Each can be redirected by tests.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class QWidget;

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace platform
{

// The folder the program reads lang.txt, setting.ini and its pictures from.
QString appDir();
// Tests point the program at a temporary folder; an empty text restores the executable's folder.
void setAppDirOverride(const QString &dir);

// Locale identifiers in the numbering the language detection works with.
inline constexpr int kLocaleChineseTaiwan = 1028;
inline constexpr int kLocaleChinesePrc = 2052;
inline constexpr int kLocaleEnglishUs = 1033;

// The system's default locale as an identifier: Chinese (Taiwan) 1028, Chinese (PRC) 2052,
// English (US) 1033; any other locale gets a number that is none of these.
int defaultLocaleId();
void setDefaultLocaleOverride(std::optional<int> lcid);
// The identifier for a locale name such as "zh_CN" or "en_US.UTF-8" (pure; used by
// defaultLocaleId).
int localeIdForName(const QString &name);

// Opens a URL in the default browser. The URL is handed over as a URL object, never through a
// shell. Returns whether the desktop accepted it.
bool openUrl(const QUrl &url);
using UrlHandler = std::function<bool(const QUrl &)>;
void setUrlHandler(UrlHandler handler); // tests capture the URLs; empty restores the desktop

// Opens a device's configuration page, "http://" + host, as both windows' open command does;
// on Windows the ARP cache is cleared first, so a device that changed its address is reached.
// A host that makes no valid URL opens nothing.
void openDevicePage(const QString &host);

// Starts a program without waiting for it; its result is ignored.
bool startCommand(const QString &program, const QStringList &arguments);
using CommandHandler = std::function<bool(const QString &, const QStringList &)>;
void setCommandHandler(CommandHandler handler);

// Moves a window to the centre of its screen (the primary one when it has none yet).
void centreOnScreen(QWidget *window);

// The menu bar both windows have: File (no command), the Search menu (the search, and
// "Search address…" for an address or range), the language switch, About.
struct WindowMenus {
    QAction *MenuFile = nullptr;
    QMenu *SearchMenu = nullptr;
    QAction *MenuSearch = nullptr;
    QAction *MenuSearchAddress = nullptr;
    QAction *MenuLang = nullptr;
    QAction *MenuAbout = nullptr;
};
WindowMenus addWindowMenus(QMenuBar *bar);
// Adds those menus to `window`'s menu bar and keeps each in the window's member of its name.
template <class Window> void addWindowMenusTo(Window *window)
{
    const WindowMenus m = addWindowMenus(window->menuBar());
    window->MenuFile = m.MenuFile;
    window->SearchMenu = m.SearchMenu;
    window->MenuSearch = m.MenuSearch;
    window->MenuSearchAddress = m.MenuSearchAddress;
    window->MenuLang = m.MenuLang;
    window->MenuAbout = m.MenuAbout;
}

// Message boxes.
enum class MessageIcon { None, Information };
enum class MessageButtons { Ok, OkCancel };
enum class MessageAnswer { Ok, Cancel };
struct MessageRequest {
    QString text;
    QString title;
    MessageIcon icon = MessageIcon::None;
    MessageButtons buttons = MessageButtons::Ok;
};
// Shows a modal message box and waits until it is closed. Without a title of its own
// (std::nullopt) it carries the application title "Quessa"; an empty text is an empty title.
MessageAnswer messageBox(QWidget *parent, const QString &text, MessageIcon icon,
                         MessageButtons buttons, const std::optional<QString> &title = {});
using MessageHandler = std::function<MessageAnswer(const MessageRequest &)>;
void setMessageHandler(MessageHandler handler); // tests answer boxes without a person

// Asks for one line of text in a modal dialog with OK and Cancel, starting from `text`. Gives
// the text typed, or nothing when the person cancels.
struct TextQuestion {
    QString title;
    QString label;
    QString text;
};
std::optional<QString> askText(QWidget *parent, const TextQuestion &question);
using TextQuestionHandler = std::function<std::optional<QString>(const TextQuestion &)>;
void setTextQuestionHandler(TextQuestionHandler handler); // tests type the answer

// The pointing cursor shown over clickable items.
void setHoverCursor(QWidget *w);

} // namespace platform
