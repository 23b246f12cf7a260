// Web panel logins: the time one password check takes (Argon2id at the service's limits) for the
// right password, wrong ones, near misses and a name with no account, interleaved round by round
// so that the machine's load falls on all alike. Prints the median and the spread of wall and
// CPU time per case; a near miss or an unknown name should cost what a wrong password costs.
// Asserts nothing.
//
//   bench_auth [--rounds N]
#include "Secrets.h"
#include "UserStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace auth;

namespace
{

double clockMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1) + 0.5)];
}

struct Case {
    const char *name;
    QString user;
    QByteArray password;
    std::vector<double> wall, cpu;
    int accepted = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Checks per case (default 25)."),
                                          QStringLiteral("N"), QStringLiteral("25"));
    parser.addOption(roundsOption);
    parser.addHelpOption();
    parser.process(app);
    const int rounds = std::max(3, parser.value(roundsOption).toInt());

    const QByteArray password = "correct horse battery";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("users"));
    UsersFile file;
    double t0 = clockMs(CLOCK_MONOTONIC);
    file.put(Account{QStringLiteral("alice"), Role::Operator, false, hashPassword(password)});
    const double hashMs = clockMs(CLOCK_MONOTONIC) - t0;
    file.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword("Tr0ub4dor&3-x")});
    QString error;
    if (!writeFileAtomically(path, file.toText(), 0600, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    UserStore store(path);
    store.load(&error);
    store.verifyPassword(u"nobody", "warm-up"); // makes the dummy hash once, outside the figures

    std::vector<Case> cases = {
        {"right password", QStringLiteral("alice"), password, {}, {}},
        {"wrong password", QStringLiteral("alice"), "hunter22", {}, {}},
        {"one character more", QStringLiteral("alice"), password + "y", {}, {}},
        {"one character less", QStringLiteral("alice"), password.chopped(1), {}, {}},
        {"first half (a prefix)", QStringLiteral("alice"), password.left(10), {}, {}},
        {"empty password", QStringLiteral("alice"), QByteArray(), {}, {}},
        {"another user's password", QStringLiteral("alice"), "Tr0ub4dor&3-x", {}, {}},
        {"unknown user", QStringLiteral("mallory"), password, {}, {}},
    };
    for (int r = 0; r < rounds; ++r) {
        for (Case &c : cases) {
            const double w0 = clockMs(CLOCK_MONOTONIC);
            const double c0 = clockMs(CLOCK_THREAD_CPUTIME_ID);
            if (store.verifyPassword(c.user, c.password)) ++c.accepted;
            c.cpu.push_back(clockMs(CLOCK_THREAD_CPUTIME_ID) - c0);
            c.wall.push_back(clockMs(CLOCK_MONOTONIC) - w0);
        }
    }

    std::printf("Argon2id, ops limit %llu, memory %zu MiB: one hash %.1f ms; %d checks per case\n",
                kPasswordOpsLimit, kPasswordMemLimit >> 20, hashMs, rounds);
    std::printf("%-26s %8s %8s %8s %9s %9s  %s\n", "case", "wall p50", "p10", "p90", "CPU p50",
                "vs wrong", "accepted");
    const double wrongCpu = percentile(cases[1].cpu, 0.5);
    for (const Case &c : cases) {
        const double cpu = percentile(c.cpu, 0.5);
        std::printf("%-26s %8.2f %8.2f %8.2f %9.2f %+8.1f%%  %d/%d\n", c.name,
                    percentile(c.wall, 0.5), percentile(c.wall, 0.1), percentile(c.wall, 0.9), cpu,
                    100.0 * (cpu - wrongCpu) / wrongCpu, c.accepted, rounds);
    }
    return 0;
}
