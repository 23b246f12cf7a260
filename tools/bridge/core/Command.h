// The device core's vocabulary, shared by every face: a Command (which device, what on it, what
// to do, who asks), the Result it ends with (a typed reason and a sentence, as a device class
// gives an error code and its text), and what each kind of device can do.
#pragma once

#include <QString>

#include <optional>

namespace core
{

enum class Kind { Board, Module };

// What a command acts on. Mode is a board's Bypass (on) or Normal (off).
enum class Target { Relay, Output, All, Mode };

// Pulse: on, held pulseMs, then off. Mode takes On (Bypass), Off (Normal) and Toggle.
enum class Action { On, Off, Toggle, Pulse };

// Who asks: the face ("web", "mqtt", later "schedule"), and what it knows of the asker.
struct Origin {
    QString face;
    QString user;   // web: the signed-in user
    QString client; // web: the client's address
    QString label;  // e.g. "schedule: Garden morning"
    // "web alice", "mqtt", "schedule: Garden morning": how a record names the asker.
    QString text() const;
};

// "relay 3 on" as one value, from any face.
struct Command {
    QString device;
    Target target = Target::Relay;
    int number = 0; // relay or output 1..; 0 for All and Mode
    Action action = Action::On;
    int pulseMs = 0; // Pulse
    Origin who;

    bool sameTarget(const Command &other) const
    {
        return target == other.target && number == other.number;
    }
    // Whether the command leaves its target on (Toggle: not known before it runs).
    std::optional<bool> leaves() const;
};

// "relay 3 ON", "all OFF", "bypass TOGGLE", "relay 2 pulse 500 ms": how log lines name it.
QString commandText(const Command &command);

// How a command ended. Faces map each reason to their own answer (an HTTP status and code, a
// log line) and never parse the text.
enum class Reason {
    Confirmed,    // the device confirmed it, or was already so (nothing sent)
    Replaced,     // a newer command for the same target took its place before it ran
    NotConfirmed, // the device answered with the other state
    Unreachable,  // the link did not open or closed
    Timeout,      // the device did not answer in time
    Locked,       // a face's own rule keeps the target from it (the core never says so)
    NotSupported, // the device has no such relay, output or action
    NoDevice,     // there is no device with this ID
    Stopping,     // the service stops: not run, or cut short
    Interlocked,  // another relay of its interlock group could not be switched off first
};

// "confirmed", "replaced", "not_confirmed", ...: the reason as faces name it outward.
const char *reasonCode(Reason reason);

struct Result {
    Reason reason = Reason::Confirmed;
    QString text;          // one line, lower case, no device name: "replaced by a newer command"
    bool switched = false; // whether anything was sent that switches
    bool ok() const { return reason == Reason::Confirmed; }
};

// What one kind of device takes. Every face asks this one table.
struct Capabilities {
    Kind kind = Kind::Board;
    int relays = 0;  // boards: 1..relays
    int outputs = 0; // modules: 1..outputs
    bool mode = false;
};

// A board with `relayCount` relays (not yet known: 12, the most a board has), or a module.
Capabilities capabilities(Kind kind, std::optional<int> relayCount = std::nullopt);

// Whether an action makes sense on a target at all, whatever the device: all takes on and off,
// only relays pulse. For faces that check a request before they know the device.
bool targetTakes(Target target, Action action);

// Why the device cannot take the command (a NotSupported result with its sentence), or nothing.
std::optional<Result> refusal(const Capabilities &can, const Command &command);

} // namespace core
