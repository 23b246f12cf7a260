// Whether the device on a board's port is a board at all: it is online only once it has answered
// in the board protocol on its current link. Something else there (a terminal server that
// answers "login: " to everything) does answer, but never so: that is said once in the log, and
// the device stays offline.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

namespace bridge
{

class ProtocolCheck
{
  public:
    // After this many bytes in a row that are not the protocol's, the line comes, with them.
    static constexpr int kForeignBytes = 16;

    // A new link: nothing answered on it yet.
    void linkOpened() { m_spoken = false; }
    // An answer came; recognised: a frame of the protocol. Gives the line to log, if any.
    std::optional<QString> answer(bool recognised, const QByteArray &bytes)
    {
        if (recognised) {
            m_spoken = true;
            m_foreign.clear();
            m_said = false; // should it stop speaking the protocol again, that is said again
            return std::nullopt;
        }
        if (m_spoken || m_said) return std::nullopt;
        m_foreign += bytes; // the frames of a stream it cannot read may be single bytes
        if (m_foreign.size() < kForeignBytes) return std::nullopt;
        m_said = true;
        return QStringLiteral("answers, but not in the board protocol (it sent \"%1\"): is it "
                              "a relay board? It stays offline until it answers as one")
            .arg(QString::fromLatin1(std::exchange(m_foreign, {}).left(kForeignBytes)));
    }
    // Whether it has answered in the protocol on this link: only then does an answer count.
    bool spoken() const { return m_spoken; }

  private:
    bool m_spoken = false;
    bool m_said = false;
    QByteArray m_foreign; // what it sent since it last answered in the protocol
};

} // namespace bridge
