// quessa-bridge's web panel under attack from many client addresses on loopback (127.0.x.y):
// for 64, 200 and 500 addresses that either hold connections open (bare connects, opened again
// whenever closed) or flood logins with wrong passwords, an operator's click until its
// confirmed answer, and a returning user's login. Prints p50, p99 and how many were served.
// Asserts nothing.
//
//   bench_attack [--clicks K] [--logins L]
#include "Device.h"
#include "RelayBoard.h"
#include "WebClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace webtest;
using Clock = std::chrono::steady_clock;

namespace
{

// The same password is given to the new account on standard input and sent in the measured logins,
// so the two cannot drift apart.
constexpr char kPassword[] = "correct horse 1";

// QJsonDocument does the quoting, so a name or password with quotes or backslashes still gives
// valid JSON.
std::string loginBody(const std::string &user, const std::string &password)
{
    return QJsonDocument(
               QJsonObject{{QStringLiteral("user"), QString::fromStdString(user)},
                           {QStringLiteral("password"), QString::fromStdString(password)}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

// Wraps one call in a list for fetchAll and takes the first answer, so the list that comes back
// must not be empty.
HttpAnswer call(quint16 port, const HttpCall &c)
{
    return fetchAll(port, {c}).front();
}

// "p50 12.3 ms, p99 45.6 ms, 20 of 20 served"
void report(const char *what, std::vector<double> ms, int asked)
{
    // Callers add a time only for an answer with status 200, so the number of samples is also the
    // number served.
    const int served = int(ms.size());
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        // The index is cut to a whole number and capped at the last sample. With 20 samples p50
        // takes index 10 and p99 takes index 19 (from 19.8), the slowest one. The empty test comes
        // first because size() - 1 would wrap around on no samples.
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))];
    };
    std::printf("    %-28s p50 %8.1f ms  p99 %8.1f ms  %d of %d served\n", what, at(0.5), at(0.99),
                served, asked);
}

// The client addresses of an attack: 127.0.10.1 and on.
std::vector<std::string> attackers(int n)
{
    std::vector<std::string> from;
    for (int i = 0; i < n; ++i)
        from.push_back("127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250));
    return from;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption clicksOption(QStringLiteral("clicks"),
                                          QStringLiteral("Clicks per case."), QStringLiteral("K"),
                                          QStringLiteral("20"));
    const QCommandLineOption loginsOption(QStringLiteral("logins"),
                                          QStringLiteral("Logins per case."), QStringLiteral("L"),
                                          QStringLiteral("10"));
    parser.addOptions({clicksOption, loginsOption});
    parser.addHelpOption();
    parser.process(app);
    // Text that is not a number becomes 0; the loop then makes no calls and the report shows 0 of
    // 0.
    const int clicks = parser.value(clicksOption).toInt();
    const int logins = parser.value(loginsOption).toInt();

    QTemporaryDir dir;
    const QString users = dir.filePath(QStringLiteral("users"));
    QProcess admin;
    admin.start(QStringLiteral(QUESSA_BRIDGE_PATH),
                {QStringLiteral("--users"), users, QStringLiteral("--add-user"),
                 QStringLiteral("alice"), QStringLiteral("--role"), QStringLiteral("operator")});
    // The password goes in on standard input as one line, and closing the channel afterwards marks
    // the end of input.
    admin.write(QByteArray(kPassword) + '\n');
    admin.closeWriteChannel();
    if (!admin.waitForFinished(60000) || admin.exitCode() != 0) {
        std::fprintf(stderr, "cannot add the user: %s\n", admin.readAllStandardError().constData());
        return 1;
    }
    sim::RelayBoard hall;
    hall.setAddress(QHostAddress(QStringLiteral("127.0.0.2")));
    if (!hall.start()) return 1;

    std::printf("quessa-bridge's panel (plain HTTP on loopback, logins on) under attack\n");
    for (const bool flood : {false, true}) {
        for (const int n : {64, 200, 500}) {
            // Each of the six cases starts its own bridge process, while the users file and the
            // simulated board are shared by all of them.
            BridgeProgram bridge;
            QString error;
            if (!bridge.start(boardSection("hall", hall.address(), hall.tcpPort()), &error,
                              "tls = off\nusers = " + users.toUtf8() + "\n") ||
                !bridge.waitForLog(QStringLiteral("^hall .*: online$"))) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
            const quint16 port = bridge.port();
            HttpCall signIn = post("/api/login", loginBody("alice", kPassword));
            // This address lies outside the range attackers() hands out, so the operator never
            // shares one with the attack.
            signIn.from = "127.0.0.7";
            // This login happens before the attack starts. It supplies the session for the clicks,
            // and makes the later logins from the same address those of a returning user.
            const HttpAnswer in = call(port, signIn);
            if (in.status != 200) return 1;
            const std::string cookie = in.headers.at("set-cookie");
            HttpCall toggle = post("/api/devices/hall/relays/1", R"({"state":"toggle"})");
            toggle.from = signIn.from;
            // Only the name=value part goes back, so "a=b; Path=/" is sent as "a=b". Without a
            // semicolon find() gives npos and the whole text is kept.
            toggle.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                              {"X-CSRF-Token", in.object()["csrf"].toString().toStdString()},
                              {"Origin", "http://127.0.0.1:" + std::to_string(port)}};

            // Stays null when flooding. Being declared after the bridge, it is destroyed before
            // it.
            std::unique_ptr<Holders> holders;
            std::atomic<bool> stop = false;
            std::atomic<int> tries = 0;
            std::vector<std::thread> flooders;
            const std::vector<std::string> from = attackers(n);
            if (flood) {
                for (int t = 0; t < 40; ++t) {
                    // t is captured by value because the loop changes it; the rest is by
                    // reference, so the threads must be joined before those variables go out of
                    // scope.
                    flooders.emplace_back([&, t] {
                        HttpCall guess = post("/api/login", loginBody("alice", "a guess at it"));
                        // Thread t takes every 40th address from t on, wrapping at the end of the
                        // list. With 64 addresses, thread 0 uses 0, 40, 16, 56 and so on, and
                        // together the threads reach them all.
                        for (int i = t; !stop; i += 40) {
                            guess.from = from[std::size_t(i) % from.size()];
                            fetch(port, guess);
                            // Counts every fetch that returned, whatever its answer.
                            ++tries;
                        }
                    });
                }
            } else {
                holders = std::make_unique<Holders>(from, "127.0.0.1", port);
            }
            // Lets the attack build up for two seconds before anything is timed.
            QTest::qWait(2000);
            std::vector<double> clickMs, loginMs;
            for (int i = 0; i < clicks; ++i) {
                const auto t0 = Clock::now();
                // An answer other than 200 leaves no time behind: it lowers the served count and
                // does not enter the percentiles.
                if (call(port, toggle).status == 200)
                    clickMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            for (int i = 0; i < logins; ++i) {
                const auto t0 = Clock::now();
                if (call(port, signIn).status == 200)
                    loginMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            // Must come before the joins, since the flooders loop until they see it. Destroying a
            // thread that is still joinable would end the program.
            stop = true;
            offThread([&] {
                for (std::thread &t : flooders)
                    t.join();
            });
            // Only the chosen branch of each conditional is evaluated, so holders is not touched
            // when flooding. The try count is final here because the threads have been joined.
            std::printf("  %d addresses %s%s\n", n,
                        flood ? "flooding logins" : "holding connections",
                        flood ? qPrintable(QStringLiteral(" (%1 tries)").arg(tries.load()))
                              : qPrintable(QStringLiteral(" (%1 held, %2 opened again)")
                                               .arg(holders->open())
                                               .arg(holders->reopened())));
            report("click to confirmed", clickMs, clicks);
            report("a returning user's login", loginMs, logins);
            // Shows each case as it finishes even when the output goes to a pipe or a file, where
            // it would otherwise sit in the buffer.
            std::fflush(stdout);
        }
    }
    return 0;
}
