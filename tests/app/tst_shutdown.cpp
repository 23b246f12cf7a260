// Ending the program by a signal: the windows close the normal way, the signal socket pair is
// not inherited by programs started from the window, and a second Ctrl+C ends a shutdown that
// hangs. Each case runs this test's own program as a child, since a signal acts on a process.
#include "app/Shutdown.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// The child's window: says when it closes, and with hang set never finishes closing.
class ClosingWindow : public QWidget
{
  public:
    explicit ClosingWindow(bool hang) : m_hang(hang) {}

  protected:
    void closeEvent(QCloseEvent *e) override
    {
        std::printf("closing\n");
        std::fflush(stdout);
        while (m_hang)
            ::pause(); // a shutdown that never ends
        e->accept();
    }

  private:
    bool m_hang;
};

// Every socket this process holds is close-on-exec.
bool socketsCloseOnExec()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(name));
        if (!target.contains(QStringLiteral("socket:"))) continue;
        const int flags = ::fcntl(name.toInt(), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) return false;
    }
    return true;
}

int childMain(int argc, char **argv, bool hang)
{
    QApplication app(argc, argv);
    ClosingWindow w(hang);
    w.show();
    app::closeWindowsOnTerminate();
    std::printf("%s\nready\n", socketsCloseOnExec() ? "cloexec" : "inherited");
    std::fflush(stdout);
    const int code = app.exec();
    std::printf("ended\n");
    std::fflush(stdout);
    return code;
}

bool waitForLine(QProcess &p, const QByteArray &line, int ms)
{
    return QTest::qWaitFor(
        [&] {
            p.waitForReadyRead(10);
            return p.peek(1 << 16).contains(line + '\n');
        },
        ms);
}
} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT
  private slots:
    void terminateClosesTheWindowsAndEnds();
    void secondSignalEndsAHungShutdown();
};

void TestShutdown::terminateClosesTheWindowsAndEnds()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    QVERIFY(child.waitForStarted());
    QVERIFY2(waitForLine(child, "ready", 10000), child.readAllStandardError().constData());
    ::kill(pid_t(child.processId()), SIGTERM);
    QVERIFY(child.waitForFinished(10000));
    const QByteArray out = child.readAllStandardOutput();
    QCOMPARE(out, QByteArray("cloexec\nready\nclosing\nended\n"));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void TestShutdown::secondSignalEndsAHungShutdown()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QStringLiteral("--hang")});
    QVERIFY(child.waitForStarted());
    QVERIFY(waitForLine(child, "ready", 10000));
    ::kill(pid_t(child.processId()), SIGINT);
    QVERIFY(waitForLine(child, "closing", 10000));
    ::kill(pid_t(child.processId()), SIGINT);
    const bool ended = child.waitForFinished(5000);
    if (!ended) child.kill();
    QVERIFY2(ended, "a second Ctrl+C did not end a hung shutdown");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 128 + SIGINT);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--child") == 0) {
            bool hang = false;
            for (int k = 1; k < argc; ++k)
                hang = hang || std::strcmp(argv[k], "--hang") == 0;
            return childMain(argc, argv, hang);
        }
    }
    QApplication app(argc, argv);
    TestShutdown t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_shutdown.moc"
