// The windows' shared shell: menus, log, language switch, About, settings and close.
#include "WindowShell.h"

#include "IniFile.h"
#include "LanguageTable.h"
#include "frmAbout.h"
#include "platform/Controls.h"
#include "platform/Services.h"

#include <QAction>
#include <QCloseEvent>
#include <QPlainTextEdit>

namespace loc
{

void WindowShell::AppendLog(const QString &text, int mode)
{
    if (mode == 1 && !m_log.isEmpty()) {
        // Only the new line goes into the box: setting the whole log again cost time in
        // proportion to its length at every line, and refusing devices add lines all day.
        m_log += QStringLiteral("\r\n") + text;
        Text_log->appendPlainText(platform::displayText(text));
        // Where setting the text left the view: at the top of the log.
        Text_log->moveCursor(QTextCursor::Start);
        return;
    }
    m_log = mode == 1 ? QStringLiteral("\r\n") + text : text;
    Text_log->setPlainText(platform::displayText(m_log));
}

void WindowShell::SaveSettings()
{
    WriteIni(kSectionTcpip, QStringLiteral("LANG"), u' ' + QString::number(CurrentLanguage()));
}

void WindowShell::addMenus()
{
    platform::addWindowMenusTo(this);
    connect(MenuLang, &QAction::triggered, this, &WindowShell::MenuLang_Click);
    connect(MenuAbout, &QAction::triggered, this, &WindowShell::MenuAbout_Click);
}

void WindowShell::MenuLang_Click()
{
    switchLanguage();
    MenuLang->setText(LangText(QStringLiteral("lang_english")));
    ApplyLanguage();
}

void WindowShell::MenuAbout_Click()
{
    frmAbout::showAbout(this);
}

void WindowShell::closeEvent(QCloseEvent *e)
{
    Form_Unload();
    e->accept(); // the close is never refused
}

void WindowShell::Form_Unload()
{
    if (m_unloaded) return;
    m_unloaded = true;
    SaveSettings();
    unloadWindow();
}

} // namespace loc
