// A temporary program folder for window tests: lang.txt and the pictures copied from beside the
// test executable, so tests may remove a picture or write setting.ini without touching the build.
#pragma once

#include "platform/Services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class AppFolder
{
  public:
    AppFolder()
    {
        const QDir from(QCoreApplication::applicationDirPath());
        const QStringList files =
            from.entryList({QStringLiteral("*.jpg"), QStringLiteral("lang.txt")}, QDir::Files);
        for (const QString &f : files)
            QFile::copy(from.filePath(f), m_dir.filePath(f));
        m_complete =
            files.contains(QStringLiteral("lang.txt")) && files.contains(QStringLiteral("on.jpg"));
        platform::setAppDirOverride(m_dir.path());
    }
    ~AppFolder() { platform::setAppDirOverride(QString()); }

    bool isValid() const { return m_dir.isValid() && m_complete; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

  private:
    QTemporaryDir m_dir;
    bool m_complete = false;
};
