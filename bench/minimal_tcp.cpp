// The floor for quessa-cli: the smallest Qt Core program that opens one TCP connection, sends one
// frame and prints the first bytes of the answer in hex. Linked like quessa-cli (Qt Core and
// Network), so the dynamic loader does the same work for both.
//
//   minimal_tcp ADDRESS PORT [HEX]    HEX defaults to 0a (a relay board's status query)
#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: minimal_tcp ADDRESS PORT [HEX]\n");
        return 2;
    }
    const QByteArray frame = QByteArray::fromHex(args.value(3, QStringLiteral("0a")).toLatin1());
    QTcpSocket socket;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(frame); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &app, [&] {
        std::printf("%s\n", socket.readAll().toHex(' ').constData());
        app.exit(0);
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &app, [&] {
        std::fprintf(stderr, "%s\n", qPrintable(socket.errorString()));
        app.exit(1);
    });
    QTimer::singleShot(2000, &app, [&] { app.exit(1); });
    socket.connectToHost(args[1], quint16(args[2].toUInt()));
    return app.exec();
}
