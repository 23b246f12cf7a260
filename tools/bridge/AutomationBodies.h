// What the API takes to make a scene or an interlock group, read into the service's own types:
// pure functions over JSON, each error naming the field it is about ("set[1].relay").
#pragma once

#include "BridgeConfig.h"
#include "core/Command.h"
#include "core/Interlocks.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace bridge
{

// The first bad field of a body and why; no error: the body is good.
struct BodyError {
    QString field;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// What a device takes, to check a relay or output number against; empty: no such device.
using DeviceLookup = std::function<std::optional<core::Capabilities>(const QString &device)>;

// The longest name of a schedule, scene or interlock group.
constexpr int kLongestName = 80;

// Why a name is not one (empty, too long, a control character), or empty when it is.
QString nameProblem(const QString &name);

// Whether `device:number` is a relay of a board or an output of a module the service knows.
QString memberProblem(const QString &device, int number, const DeviceLookup &devices);

// {"set": [{"device": "hall", "relay": 4, "state": "on"}, ...]}; `prefix` goes before each
// field named ("scenes[2]." in an import).
BodyError readScene(const QJsonObject &body, const DeviceLookup &devices, QList<SceneStep> *steps,
                    const QString &prefix = {});
QJsonArray sceneJson(const QList<SceneStep> &steps);
// The steps as stored; empty when unreadable.
QList<SceneStep> sceneFromJson(const QJsonArray &set);

// {"relays": ["hall:1", "yard:1"]}: two or more relays, none of them in `others` (the groups
// already in force, the one being replaced left out).
BodyError readInterlock(const QJsonObject &body, const DeviceLookup &devices,
                        const QList<core::InterlockGroup> &others, QList<core::Member> *members,
                        const QString &prefix = {});
QJsonArray interlockJson(const QList<core::Member> &members);
// The members as stored; fewer than two when unreadable.
QList<core::Member> interlockFromJson(const QJsonArray &relays);

} // namespace bridge
