// quessa-bridge's web panel under load: many simulated boards in one quessa-sim process on
// loopback, the bridge with MQTT off and its panel on, WebSocket clients like open pages, and
// a driver that clicks relays through the JSON API one after another. Prints the bridge's CPU
// share and memory over the run, and per click the time to the confirmed answer and to the
// change pushed to every page. Asserts nothing.
//
//   bench_web [--boards N] [--seconds S] [--clients C] [--clicks K]
#include "ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace benchsupport;

namespace
{

double msSince(Clock::time_point t0, Clock::time_point t1)
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
// releases the number for the one it is handed to.
quint16 freeLoopbackPort()
{
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The click under way: which relay, when it went out, and what each page has seen of it.
struct Click {
    // One click at a time lives in main's optional. The driver fills in the request and the
    // answer, the pages fill in `seen`.
    QString id;
    // Counted from 1, as in the request path; the JSON arrays are indexed with `relay - 1`.
    int relay = 0;
    Clock::time_point sent;
    std::optional<bool> confirmed; // the state the answer reports
    Clock::time_point answered;
    // The outer index is the page's own index. Each state is kept with its time, because a push
    // can arrive before the answer tells which state is the confirmed one.
    std::vector<std::vector<std::pair<Clock::time_point, bool>>> seen; // per page
};

// A page: a WebSocket that takes every message and notes those about the click's relay.
class Page : public std::enable_shared_from_this<Page>
{
  public:
    // Keeps a reference to the click slot, which must outlive the page's reads. `index` must be
    // below the size that `seen` is given for each click.
    Page(net::io_context &ioc, std::optional<Click> &click, int index)
        : m_ws(ioc), m_click(click), m_index(index)
    {
    }
    // Blocks until the WebSocket handshake is done. The local address is bound before connecting,
    // since that is what makes the page a client address of its own to the bridge.
    bool open(const std::string &from, quint16 port)
    {
        beast::error_code ec;
        auto &socket = beast::get_lowest_layer(m_ws).socket();
        socket.open(tcp::v4(), ec);
        socket.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) m_ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws", ec);
        if (ec) std::fprintf(stderr, "page %d: %s\n", m_index, ec.message().c_str());
        return !ec;
    }
    void read()
    {
        // Each completed read starts the next, so one read is pending at a time. The captured
        // shared pointer keeps the page alive meanwhile; an error ends the chain, and the page
        // then notes nothing more.
        m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            // Taken before the JSON is parsed, so that the parsing does not count as delay.
            const auto now = Clock::now();
            ++self->messages;
            self->bytes += qint64(self->m_in.size());
            std::optional<Click> &click = self->m_click;
            // Between clicks a message is only counted, which spares the parsing.
            if (click) {
                const QJsonObject o =
                    QJsonDocument::fromJson(
                        QByteArray::fromStdString(beast::buffers_to_string(self->m_in.data())))
                        .object();
                const QJsonObject device = o.value(QLatin1String("device")).toObject();
                if (device.value(QLatin1String("id")).toString() == click->id) {
                    // A message without the device's relays, or with too few of them, yields an
                    // undefined value here, fails isBool() and is ignored.
                    const QJsonValue on =
                        device.value(QLatin1String("relays")).toArray().at(click->relay - 1);
                    if (on.isBool())
                        click->seen[std::size_t(self->m_index)].emplace_back(now, on.toBool());
                }
            }
            // async_read appends to the buffer; without this the next message would be parsed
            // together with this one.
            self->m_in.consume(self->m_in.size());
            self->read();
        });
    }
    qint64 messages = 0;
    qint64 bytes = 0;

  private:
    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_in;
    std::optional<Click> &m_click;
    int m_index;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption boardsOption("boards", "Simulated boards.", "N", "250");
    const QCommandLineOption secondsOption("seconds", "Length of the measured run.", "S", "60");
    const QCommandLineOption clientsOption("clients", "Open pages (WebSockets).", "C", "20");
    const QCommandLineOption clicksOption("clicks", "Relay clicks during the run.", "K", "600");
    const QCommandLineOption historyOption(
        "history-days", "The panel's history_days (0: no history kept).", "D", "30");
    parser.addOptions({boardsOption, secondsOption, clientsOption, clicksOption, historyOption});
    parser.process(app);
    const int boards = std::clamp(parser.value(boardsOption).toInt(), 1, 250);
    const int seconds = std::max(1, parser.value(secondsOption).toInt());
    // Every page needs a source address of its own, numbered from 1 up to this limit.
    const int clients = std::clamp(parser.value(clientsOption).toInt(), 1, 48);
    const int clicks = std::max(1, parser.value(clicksOption).toInt());
    const QString bin = QCoreApplication::applicationDirPath();

    const SimulatedLan lan = simulatedBoards(boards, freeLoopbackPort());
    QProcess sim;
    if (!startSimulator(sim, lan, bin)) return 1;

    QTemporaryDir dir;
    // The empty host turns MQTT off. Port 0 leaves the choice of the panel's port to the system,
    // which is why it has to be asked for below. The state goes into the temporary folder, so each
    // run starts without any.
    const QByteArray config = "[mqtt]\nhost =\n[web]\nlisten = 127.0.0.1:0\ntls = off\n"
                              "history_days = " +
                              parser.value(historyOption).toLatin1() + "\nstate_directory = " +
                              dir.filePath(QStringLiteral("state")).toUtf8() +
                              "\n[bridge]\nsearch_interval = 0\n" + lan.configSections;
    BridgeRun bridge;
    QElapsedTimer startup;
    startup.start();
    if (!startBridgeIn(bridge, bin, dir.path(), config, boards)) return 1;
    const qint64 pid = bridge.process.processId();
    quint16 port = 0;
    // The condition also stores the port, so `port` is set once the wait has succeeded.
    if (!spin([&] { return (port = bridge.panelPort()) != 0; }, 10000)) return 1;
    std::printf("%d boards online after %.1f s, panel on port %d\n", boards,
                double(startup.elapsed()) / 1000, port);

    net::io_context ioc;
    // Shared by the driver and all pages without a lock: every handler runs on this thread, inside
    // the run calls on `ioc`.
    std::optional<Click> click;
    std::vector<std::shared_ptr<Page>> pages;
    for (int i = 0; i < clients; ++i) {
        // At most eight connections per client address: each page has its own.
        pages.push_back(std::make_shared<Page>(ioc, click, i));
        if (!pages.back()->open("127.0.1." + std::to_string(i + 1), port)) return 1;
        // Only queues the read; messages are handled once `ioc` runs.
        pages.back()->read();
    }

    // The driver: one keep-alive connection, a click every interval, each after the last ended.
    beast::tcp_stream api(ioc);
    api.socket().open(tcp::v4());
    api.socket().bind(tcp::endpoint(net::ip::make_address("127.0.2.1"), 0));
    api.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Kept across clicks, because a read may take in bytes beyond the current answer. The request
    // and response stay out here too: they must live until the asynchronous calls are done with
    // them.
    beast::flat_buffer apiBuffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    QList<double> toAnswer, toAllPages;
    int sent = 0;
    net::steady_timer pace(ioc);
    // 60 s and 600 clicks give 100 ms. With more than 1000 clicks a second it becomes 0, and each
    // click follows the last at once.
    const auto interval = std::chrono::milliseconds(qint64(seconds) * 1000 / clicks);
    // Each page's first view of every board is taken before the run and not counted in it.
    ioc.run_for(std::chrono::seconds(2));
    // Clears a possible stopped state, in which the later run_until would return immediately.
    ioc.restart();
    qint64 bytesBefore = 0;
    for (const auto &p : pages)
        bytesBefore += p->bytes;
    const Clock::time_point runStart = Clock::now();
    const Clock::time_point runEnd = runStart + std::chrono::seconds(seconds);

    // A click is done when it is answered and every page has seen the confirmed state.
    const auto finishedClick = [&]() -> bool {
        // Nothing can be compared before the answer names the confirmed state. On success this
        // stores both times and empties the slot, so a click is counted once.
        if (!click || !click->confirmed) return false;
        Clock::time_point last = click->sent;
        for (const auto &seen : click->seen) {
            // The first sighting of the confirmed state counts, even if it came before the answer.
            // The slowest page decides: sightings 12 ms and 19 ms after sending give 19 ms.
            const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto &s) {
                return s.second == *click->confirmed;
            });
            if (it == seen.end()) return false;
            last = std::max(last, it->first);
        }
        toAnswer.append(msSince(click->sent, click->answered));
        toAllPages.append(msSince(click->sent, last));
        click.reset();
        return true;
    };
    // `next` and `check` call each other, so this one is declared first and assigned below.
    // Pending handlers refer to both, so they must exist as long as `ioc` runs.
    std::function<void()> next;
    std::function<void()> check = [&] {
        // One page that has not seen the state keeps the click open and holds back the next one.
        // The timer gives the pages' reads their turn between looks.
        if (click && !finishedClick()) {
            // Pages still to hear of it: look again shortly.
            pace.expires_after(std::chrono::milliseconds(1));
            pace.async_wait([&](beast::error_code) { check(); });
            return;
        }
        next();
    };
    next = [&] {
        if (Clock::now() >= runEnd || sent >= clicks) return;
        // Counted from the start of the run, not from the last click, so one slow click does not
        // shift the rest. At 100 ms, click 5 is due at 500 ms; if the one before ended at 620 ms,
        // it goes out at once.
        const auto due = runStart + interval * sent;
        if (Clock::now() < due) {
            pace.expires_at(due);
            pace.async_wait([&](beast::error_code) { next(); });
            return;
        }
        click.emplace();
        // Goes through all boards before moving to the next relay. With 250 boards, click 0 is
        // relay 1 of the first board, click 250 is relay 2 of the same board, and click 3000 is
        // back at relay 1.
        click->id = lan.ids[sent % boards];
        click->relay = (sent / boards) % 12 + 1;
        // Must be done before any page handles a message, since pages index into it unchecked. No
        // page can run in between, as this is all one handler.
        click->seen.resize(std::size_t(clients));
        request = {http::verb::post,
                   "/api/devices/" + click->id.toStdString() + "/relays/" +
                       std::to_string(click->relay),
                   11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::content_type, "application/json");
        request.body() = R"({"state":"toggle"})";
        // Sets the Content-Length from the body, so it has to follow the body.
        request.prepare_payload();
        ++sent;
        // Taken last, so that building the request is not part of the measured time.
        click->sent = Clock::now();
        http::async_write(api, request, [&](beast::error_code ec, std::size_t) {
            // A connection error ends the chain: no further click is sent, while the pages go on
            // reading until the run ends.
            if (ec) return;
            // The read needs an empty message, not one that still holds the last answer's headers
            // and body.
            response = {};
            http::async_read(api, apiBuffer, response, [&](beast::error_code e, std::size_t) {
                if (e) return;
                click->answered = Clock::now();
                // The answer has `relays` at its top level; in the pushed messages it sits under
                // `device`.
                const QJsonValue on =
                    QJsonDocument::fromJson(QByteArray::fromStdString(response.body()))
                        .object()
                        .value(QLatin1String("relays"))
                        .toArray()
                        .at(click->relay - 1);
                // A refused click is reported and dropped, and the driver moves on. It stays in
                // `sent` but not in the number done.
                if (response.result_int() != 200 || !on.isBool()) {
                    std::fprintf(stderr, "click %d: %u %s\n", sent, response.result_int(),
                                 response.body().c_str());
                    click.reset();
                    return next();
                }
                click->confirmed = on.toBool();
                // If all pages have already seen the state, this goes straight on to the next
                // click.
                check();
            });
        });
    };

    const double cpu0 = cpuSeconds(pid);
    next();
    // The pages' pending reads keep this running to the end even when the clicks are finished, so
    // the CPU share covers the quiet rest as well. A click still open at the end is sent but not
    // done.
    ioc.run_until(runEnd);
    const double wall = std::chrono::duration<double>(Clock::now() - runStart).count();
    const double cpu = cpuSeconds(pid) - cpu0;
    // Starts at minus the bytes received before the run, so that the sum holds the run's bytes
    // alone.
    qint64 messages = 0, bytes = -bytesBefore;
    for (const auto &p : pages) {
        messages += p->messages;
        bytes += p->bytes;
    }

    std::printf("run: %.1f s, %d boards, %d pages, %d clicks, %lld done, %lld messages pushed\n",
                wall, boards, clients, sent, qlonglong(toAllPages.size()), qlonglong(messages));
    std::printf("bridge CPU: %.2f s of %.1f s = %.2f %% of one core\n", cpu, wall,
                100 * cpu / wall);
    // All bytes of the run are spread over clicks and pages: 12,000,000 bytes, 600 clicks and 20
    // pages give 1000.
    std::printf("pushed during the run: %.1f kB/s to all pages, %.0f bytes per click and page\n",
                double(bytes) / wall / 1000, sent ? double(bytes) / sent / clients : 0.0);
    // Read while the bridge is still running, since the figures belong to the live process; it is
    // stopped further down.
    std::printf("bridge memory: RSS %.1f MB now, peak %.1f MB\n",
                double(statusKb(pid, "VmRSS")) / 1024, double(statusKb(pid, "VmHWM")) / 1024);
    std::printf("click to confirmed answer: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                percentile(toAnswer, 0.5), percentile(toAnswer, 0.99), percentile(toAnswer, 1.0));
    std::printf("click to confirmed state pushed to all %d pages: median %.1f ms, p99 %.1f ms, "
                "max %.1f ms\n",
                clients, percentile(toAllPages, 0.5), percentile(toAllPages, 0.99),
                percentile(toAllPages, 1.0));

    ::kill(pid_t(pid), SIGTERM);
    // The bridge is waited for before the simulator is told to stop, so its boards are still there
    // while it shuts down.
    bridge.process.waitForFinished(10000);
    sim.terminate();
    sim.waitForFinished(10000);
    return 0;
}
