// A real MeshCall on the fake WebRTC stack whose room only admits: people join by hand and
// their state arrives as their signals, so the stage and the controls can be looked at.
#pragma once

#include "calls/mesh_call.h"

#include <QString>

#include <memory>

namespace brindamel::testing {

class FakeMediaTrack;

class StageCall {
 public:
  StageCall(MeshCallKind kind, bool withCamera);
  ~StageCall();

  MeshCall& call() { return *_call; }
  // A device named `name` enters the room.
  void join(const QString& deviceId, const QString& name);
  // The device's own state signal: microphone, radio, camera and screen.
  void state(const QString& deviceId, bool mic, bool radio, bool cam = false, bool screen = false);
  // The link to the device connects (this device offers on every link).
  void connect(const QString& deviceId);
  // The link to the device reports `state`.
  void linkState(const QString& deviceId, webrtc::PeerConnectionState state);
  // The device's shared screen arrives on its link.
  void screenArrives(const QString& deviceId);
  // The device's camera arrives on its link; the track, whose renderers take its frames.
  std::shared_ptr<FakeMediaTrack> cameraArrives(const QString& deviceId, int height = 720);

 private:
  struct Room;
  std::unique_ptr<Room> _room;
  std::unique_ptr<MeshCall> _call;
};

void processEventsFor(int ms);

}  // namespace brindamel::testing
