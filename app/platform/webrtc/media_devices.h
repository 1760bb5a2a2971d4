// MediaDevices: opens the call's local capture (microphone, camera, screens and windows).
#pragma once

#include "platform/webrtc/media_track.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace brindamel::webrtc {

// The microphone: speech processing (echo cancellation, noise suppression, gain control) or a
// plain stereo high-fidelity capture.
struct AudioCaptureOptions {
  bool voiceProcessing = true;
  int channels = 1;
  int sampleRate = 48000;
};

struct CameraCaptureOptions {
  bool frontFacing = true;
  int idealWidth = 1280;
  int idealHeight = 720;
  int idealFps = 30;
};

enum class DesktopSourceKind { screen, window };

struct DesktopSource {
  QString id;
  QString name;
  DesktopSourceKind kind = DesktopSourceKind::screen;
};

struct ScreenCaptureOptions {
  std::optional<QString> sourceId;  // none: the whole first screen
  double fps = 15;
};

class MediaDevices {
 public:
  virtual ~MediaDevices() = default;

  // Each throws WebRtcError when the device cannot be opened.
  virtual QCoro::Task<std::shared_ptr<MediaTrack>> openMicrophone(AudioCaptureOptions options) = 0;
  virtual QCoro::Task<std::shared_ptr<MediaTrack>> openCamera(CameraCaptureOptions options) = 0;
  virtual QCoro::Task<std::shared_ptr<MediaTrack>> openScreen(ScreenCaptureOptions options) = 0;

  // Screens and windows that can be shared; empty when none can be listed.
  virtual QCoro::Task<QList<DesktopSource>> desktopSources() = 0;
  virtual bool screenCaptureSupported() const = 0;
};

}  // namespace brindamel::webrtc
