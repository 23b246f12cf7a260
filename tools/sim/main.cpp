// quessa-sim: runs simulated relay boards and Wi-Fi IO modules and prints their traffic.
#include "RelayBoard.h"
#include "SimOptions.h"
#include "WifiIoModule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Builds the simulated devices from the command line and an optional config file, starts them and
// prints their traffic until a signal ends the program. main merges file and command-line options,
// gives each device numbered defaults, then lets its own settings text override them. Once all
// devices are configured they are started one by one and watch connects their signals to print.
// SIGINT and SIGTERM reach the event loop as a byte through signalPipe, so shutdown runs as
// ordinary code and not inside a signal handler.
constexpr quint16 BoardDiscoveryPort = 1901;
constexpr quint16 BoardTcpPort = 23;
constexpr quint16 ModuleDiscoveryPort = 48899;
constexpr quint16 ModuleTcpPort = 8899;

// Global because a signal handler receives no context pointer. onSignal writes to end 0 and the
// notifier in main reads end 1.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work here: the event loop picks the byte up and quits.
    const char byte = 1;
    // The result is dropped, as the handler could do nothing useful about a failed write.
    [[maybe_unused]] const auto n = ::write(signalPipe[0], &byte, 1);
}

void print(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    // Without the flush, lines would sit in the stdio buffer when stdout is a pipe or a file.
    std::fflush(stdout);
}

// One line for everything a device receives or sends.
void watch(sim::Device *d)
{
    // The label is taken once, so the name and address must be final before this call.
    const QString who = d->label();
    // d is also the context object, so the connection ends with the device and the lambda cannot
    // run on a deleted one.
    QObject::connect(d, &sim::Device::datagramReceived, d,
                     [d, who](const QByteArray &data, const QHostAddress &from, quint16 port) {
                         // The first arg call fills %1 and %2 together; each later call fills the
                         // lowest marker left, here %3 and then %4.
                         print(QStringLiteral("%1  udp <- %2:%3  %4")
                                   .arg(who, from.toString())
                                   .arg(port)
                                   .arg(d->format(data)));
                     });
    QObject::connect(d, &sim::Device::datagramSent, d,
                     [d, who](const QByteArray &data, const QHostAddress &to, quint16 port) {
                         print(QStringLiteral("%1  udp -> %2:%3  %4")
                                   .arg(who, to.toString())
                                   .arg(port)
                                   .arg(d->format(data)));
                     });
    QObject::connect(
        d, &sim::Device::clientConnected, d, [who](const QHostAddress &peer, quint16 port) {
            print(QStringLiteral("%1  tcp connect from %2:%3").arg(who, peer.toString()).arg(port));
        });
    QObject::connect(d, &sim::Device::clientDisconnected, d,
                     [who] { print(QStringLiteral("%1  tcp closed").arg(who)); });
    QObject::connect(d, &sim::Device::frameReceived, d, [d, who](const QByteArray &bytes) {
        // format is virtual: a board shows hex such as 03 05, a module quoted text such as "GPIO
        // READ".
        print(QStringLiteral("%1  tcp <- %2").arg(who, d->format(bytes)));
    });
    QObject::connect(d, &sim::Device::replySent, d, [d, who](const QByteArray &bytes) {
        print(QStringLiteral("%1  tcp -> %2").arg(who, d->format(bytes)));
    });
    QObject::connect(d, &sim::Device::note, d, [who](const QString &text) {
        print(QStringLiteral("%1  %2").arg(who, text));
    });
}

// Lines of a config file are the program's options without the leading "--":
// "board name=Lab1,relays=8", "module address=127.0.1.2", "discovery-port 1901"; '#' starts a
// comment.
bool readConfig(const QString &path, QStringList *args, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        // Without a '#', indexOf gives -1 and left(-1) returns the whole line. A '#' inside a
        // value also starts a comment.
        line = line.left(line.indexOf(QLatin1Char('#'))).trimmed();
        if (line.isEmpty()) continue;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        // The same -1 rule makes a line without a space one bare option.
        args->append(QStringLiteral("--") + line.left(space));
        // Only the first space separates, so a value may contain spaces: "board name=Lab 1"
        // becomes "--board" and "name=Lab 1". The line is trimmed, so a space is never at position
        // 0.
        if (space > 0) args->append(line.mid(space + 1).trimmed());
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quessa-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated relay boards and Wi-Fi IO modules for trying Quessa without "
                       "hardware. Prints every datagram, frame and command it receives and what "
                       "it answers.\nWithout --board and --module it runs one of each.\n\n") +
        sim::deviceOptionsHelp() +
        QStringLiteral("\nDefaults: boards at 127.0.0.2, 127.0.0.3, ... TCP port 23; modules at "
                       "127.0.1.2, 127.0.1.3, ... TCP port 8899."));
    parser.addHelpOption();
    const QCommandLineOption boardOption(QStringLiteral("board"),
                                         QStringLiteral("Run a relay board (repeatable)."),
                                         QStringLiteral("settings"));
    const QCommandLineOption moduleOption(QStringLiteral("module"),
                                          QStringLiteral("Run a Wi-Fi IO module (repeatable)."),
                                          QStringLiteral("settings"));
    // With a default value in the parser, the conversion further down needs no case for a missing
    // option.
    const QCommandLineOption discoveryOption(
        QStringLiteral("discovery-port"), QStringLiteral("Boards' search port (default 1901)."),
        QStringLiteral("port"), QString::number(BoardDiscoveryPort));
    const QCommandLineOption moduleDiscoveryOption(
        QStringLiteral("module-discovery-port"),
        QStringLiteral("Modules' search port (default 48899)."), QStringLiteral("port"),
        QString::number(ModuleDiscoveryPort));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Address the search ports are bound on (default: 127.255.255.255 for "
                       "devices on 127.x.x.x, 0.0.0.0 for others)."),
        QStringLiteral("address"));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("Read options from a file, one per line without the leading \"--\" "
                       "(\"board name=Lab1,relays=8\")."),
        QStringLiteral("file"));
    parser.addOptions({boardOption, moduleOption, discoveryOption, moduleDiscoveryOption,
                       listenOption, configOption});

    QStringList args = QCoreApplication::arguments();
    // A first pass only to find --config. parse, unlike process, does not exit on an error or on
    // --help, and its result can be ignored because process goes over the full list below.
    parser.parse(args);
    if (parser.isSet(configOption)) {
        // File options first, so that the command line wins for single values.
        QStringList fileArgs;
        QString error;
        if (!readConfig(parser.value(configOption), &fileArgs, &error)) {
            std::fprintf(stderr, "quessa-sim: %s\n", qPrintable(error));
            return 2;
        }
        // The program name must stay first, as the parser skips that entry. --board and --module
        // add up instead of overriding: one board in the file and one on the command line give
        // two, with the file's as SIM-BOARD-1. A config line inside the file is not followed,
        // since reading happens once.
        args = QStringList{args.first()} + fileArgs + args.mid(1);
    }
    // Ends the program itself on --help or an unknown option.
    parser.process(args);

    bool ok = false;
    // toUShort clears ok for text that is no number and for values above 65535.
    const quint16 boardDiscovery = quint16(parser.value(discoveryOption).toUShort(&ok));
    bool ok2 = false;
    const quint16 moduleDiscovery = quint16(parser.value(moduleDiscoveryOption).toUShort(&ok2));
    const QHostAddress listen(parser.value(listenOption)); // null: each device's default
    // A null address means either no --listen or one that did not parse; isSet tells the two
    // apart.
    if (!ok || !ok2 || (parser.isSet(listenOption) && listen.isNull())) {
        std::fprintf(stderr,
                     "quessa-sim: bad --discovery-port, --module-discovery-port or --listen\n");
        return 2;
    }

    QStringList boards = parser.values(boardOption);
    QStringList modules = parser.values(moduleOption);
    // An empty settings text keeps a device on its defaults. Asking for just one kind starts none
    // of the other.
    if (boards.isEmpty() && modules.isEmpty()) {
        boards.append(QString());
        modules.append(QString());
    }

    // The devices have no QObject parent, so this vector is their only owner.
    std::vector<std::unique_ptr<sim::Device>> devices;
    QString error;
    for (int i = 0; i < boards.size(); ++i) {
        auto board = std::make_unique<sim::RelayBoard>();
        board->setName(QStringLiteral("SIM-BOARD-%1").arg(i + 1).toLatin1());
        board->setAddress(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)));
        board->setTcpPort(BoardTcpPort);
        board->setDiscoveryPort(boardDiscovery);
        board->setDiscoveryListenAddress(listen);
        if (!sim::applyBoardOptions(*board, boards.at(i), &error)) {
            std::fprintf(stderr, "quessa-sim: --board %s: %s\n", qPrintable(boards.at(i)),
                         qPrintable(error));
            // No device has been started yet at this point.
            return 2;
        }
        devices.push_back(std::move(board));
    }
    for (int i = 0; i < modules.size(); ++i) {
        auto module = std::make_unique<sim::WifiIoModule>();
        module->setName(QStringLiteral("SIM-IO-%1").arg(i + 1).toLatin1());
        // A range of its own keeps the modules' default addresses apart from the boards'.
        module->setAddress(QHostAddress(QStringLiteral("127.0.1.%1").arg(2 + i)));
        module->setTcpPort(ModuleTcpPort);
        module->setDiscoveryPort(moduleDiscovery);
        module->setDiscoveryListenAddress(listen);
        if (!sim::applyModuleOptions(*module, modules.at(i), &error)) {
            std::fprintf(stderr, "quessa-sim: --module %s: %s\n", qPrintable(modules.at(i)),
                         qPrintable(error));
            return 2;
        }
        devices.push_back(std::move(module));
    }

    for (const auto &d : devices) {
        // One device that fails to start ends the whole program; those already started are
        // destroyed with the vector.
        if (!d->start()) {
            std::fprintf(stderr, "quessa-sim: %s: %s\n", qPrintable(d->label()),
                         qPrintable(d->errorString()));
            return 1;
        }
        watch(d.get());
        print(QStringLiteral("%1  tcp %2:%3  search %4:%5%6")
                  .arg(d->label(), d->address().toString())
                  .arg(d->tcpPort())
                  .arg(d->discoveryListenAddress().toString())
                  .arg(d->discoveryPort())
                  .arg(d->connectMode() == sim::ConnectMode::Refuse ? QStringLiteral("  (refusing)")
                                                                    : QString()));
    }

    // The pair must exist before the handlers are installed, or an early signal would write to
    // descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("quessa-sim: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // The byte has to be read, or the notifier would keep firing for it.
        [[maybe_unused]] const auto n = ::read(signalPipe[1], &byte, 1);
        print(QStringLiteral("stopping"));
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the signal are resumed where possible instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Socket traffic, timers and the signal notifier are served from this loop, which returns
    // after quit.
    const int rc = QCoreApplication::exec();
    devices.clear(); // close every socket before the application object goes
    return rc;
}
