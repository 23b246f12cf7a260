// Plain-socket client used by the simulator's own tests: records each block it reads.
#pragma once

#include "Device.h"

#include <QTcpSocket>
#include <QTest>

// Every readyRead is kept as one block, so a test sees whether replies came split or joined.
class SimClient
{
  public:
    SimClient()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { blocks.append(socket.readAll()); });
    }

    bool connectTo(const sim::Device &device, int timeoutMs = 5000)
    {
        socket.connectToHost(device.address(), device.tcpPort());
        return sim::waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; },
                              timeoutMs);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    QByteArray all() const { return blocks.join(); }

    bool waitForBytes(qsizetype count, int timeoutMs = 5000)
    {
        return sim::waitUntil([this, count] { return all().size() >= count; }, timeoutMs);
    }

    bool waitForClosed(int timeoutMs = 5000)
    {
        return sim::waitUntil(
            [this] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }

    QTcpSocket socket;
    QList<QByteArray> blocks;
};
