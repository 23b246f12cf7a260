// What the two windows share around their own controls: the menu bar, the operation log, the
// language switch, the About box, saving the language and the close that runs once.
#pragma once

#include <QMainWindow>
#include <QString>

class QAction;
class QMenu;
class QPlainTextEdit;

namespace loc
{

class WindowShell : public QMainWindow
{
    Q_OBJECT
  public:
    // Mode 1 adds text as a new line of the log; any other mode replaces the log.
    virtual void AppendLog(const QString &text, int mode);
    // The log's text as kept (lines joined by CR LF).
    QString logText() const { return m_log; }
    // Writes the language to setting.ini (" 1" or " 2").
    virtual void SaveSettings();
    // Every text of the window from the language table, the help text in the log included.
    virtual void ApplyLanguage() = 0;

    // The menu bar, filled by platform::addWindowMenusTo.
    QAction *MenuFile = nullptr;
    QMenu *SearchMenu = nullptr;          // the Search menu of the menu bar, holding:
    QAction *MenuSearch = nullptr;        // the search command
    QAction *MenuSearchAddress = nullptr; // "Search address…"
    QAction *MenuLang = nullptr;
    QAction *MenuAbout = nullptr;
    // The log, made by the window in its own place.
    QPlainTextEdit *Text_log = nullptr;

  protected:
    using QMainWindow::QMainWindow;

    // Adds the menu bar and connects its language switch and About box; the search menus are
    // the window's own.
    void addMenus();
    void MenuLang_Click();
    void MenuAbout_Click();

    // Closing saves the settings, then unloadWindow() runs; only once, and never refused.
    void closeEvent(QCloseEvent *e) override;
    void Form_Unload();
    // What the window closes after its settings are saved: its sockets, and so on.
    virtual void unloadWindow() = 0;

  private:
    QString m_log;
    bool m_unloaded = false;
};

} // namespace loc
