#include "calls/widgets/call_handle.h"

#include "calls/call_quality.h"
#include "calls/mesh_call.h"
#include "widgets/snack_bars.h"

#include <QCoro/QCoroTask>
#include <QVariantMap>

namespace brindamel {

namespace {

VideoSource sourceOf(int source) { return source == 1 ? VideoSource::screen : VideoSource::camera; }

VideoQuality qualityOf(int quality) { return static_cast<VideoQuality>(std::clamp(quality, 0, 3)); }

// Shows a failure text while `handle` lives (the controls are still on screen).
QCoro::Task<void> showWhenDone(QPointer<CallHandle> handle, QCoro::Task<std::optional<QString>> operation) {
  const std::optional<QString> error = co_await std::move(operation);
  if (handle && error) SnackBars::instance().show(*error, SnackBars::Failure);
}

}  // namespace

CallHandle::CallHandle(QObject* parent) : QObject(parent) {}

CallHandle::~CallHandle() { disconnect(_connection); }

QObject* CallHandle::call() const { return _call.data(); }

void CallHandle::setCall(QObject* call) {
  auto* mesh = qobject_cast<MeshCall*>(call);
  if (mesh == _call.data()) return;
  disconnect(_connection);
  _call = mesh;
  if (mesh) _connection = connect(mesh, &MeshCall::changed, this, &CallHandle::changed);
  emit callChanged();
  emit changed();
}

bool CallHandle::isGroup() const { return _call && _call->kind() == MeshCallKind::group; }
int CallHandle::status() const { return _call ? static_cast<int>(_call->status()) : Ended; }
QString CallHandle::title() const { return _call ? _call->config().title : QString(); }
bool CallHandle::micOn() const { return _call && _call->micOn(); }
bool CallHandle::radio() const { return _call && _call->radio(); }
bool CallHandle::talking() const { return _call && _call->talking(); }
bool CallHandle::cam() const { return _call && _call->cam(); }
bool CallHandle::screen() const { return _call && _call->screen(); }
bool CallHandle::cameraAllowed() const { return _call && _call->cameraAllowed(); }
int CallHandle::participantCount() const { return _call ? int(_call->participants().size()) : 0; }
bool CallHandle::altaFidelidade() const { return _call && _call->audioMode() == AudioMode::altaFidelidade; }
int CallHandle::camQuality() const { return _call ? static_cast<int>(_call->camQuality()) : 1; }
int CallHandle::screenQuality() const { return _call ? static_cast<int>(_call->screenQuality()) : 2; }

QVariantList CallHandle::connections() const {
  QVariantList list;
  if (!_call) return list;
  for (const MeshParticipant* p : _call->participants()) {
    const bool connected = p->connectionState == webrtc::PeerConnectionState::connected;
    int kind = 2;
    QString subtitle = QStringLiteral("Conectando…");
    if (connected && p->viaRelay.value_or(false)) {
      kind = 1;
      subtitle = QStringLiteral("Pelo servidor (sem caminho direto)");
    } else if (connected) {
      kind = 0;
      subtitle = QStringLiteral("Direta entre os aparelhos");
    }
    list.append(QVariantMap{{QStringLiteral("name"), p->name},
                            {QStringLiteral("subtitle"), subtitle},
                            {QStringLiteral("kind"), kind}});
  }
  return list;
}

void CallHandle::setMic(bool on) {
  if (_call) _call->setMic(on);
}

void CallHandle::setRadioMode(bool on) {
  if (_call) _call->setRadioMode(on);
}

void CallHandle::pushToTalk(bool pressed) {
  if (_call) _call->pushToTalk(pressed);
}

void CallHandle::setCamera(bool on) {
  if (_call) showWhenDone(this, _call->setCamera(on));
}

void CallHandle::stopScreenShare() {
  if (_call) _call->stopScreenShare();
}

void CallHandle::listDesktopSources() {
  if (!_call) return;
  QPointer<CallHandle> self(this);
  [](QPointer<CallHandle> self, QPointer<MeshCall> call) -> QCoro::Task<void> {
    const QList<webrtc::DesktopSource> sources = co_await call->desktopSources();
    if (!self) co_return;
    QVariantList list;
    for (const webrtc::DesktopSource& source : sources) {
      list.append(QVariantMap{{QStringLiteral("id"), source.id},
                              {QStringLiteral("name"), source.name},
                              {QStringLiteral("window"), source.kind == webrtc::DesktopSourceKind::window}});
    }
    emit self->desktopSourcesReady(list);
  }(self, _call);
}

void CallHandle::startScreenShare(const QString& sourceId, bool motion) {
  if (!_call) return;
  showWhenDone(this, _call->startScreenShare(sourceId.isEmpty() ? std::nullopt : std::optional(sourceId), motion));
}

void CallHandle::setAltaFidelidade(bool on) {
  if (_call) _call->setAudioMode(on ? AudioMode::altaFidelidade : AudioMode::voz);
}

void CallHandle::setSendQuality(int source, int quality) {
  if (_call) _call->setSendQuality(sourceOf(source), qualityOf(quality));
}

void CallHandle::requestQuality(const QString& deviceId, int source, int quality) {
  if (!_call) return;
  _call->requestQuality(deviceId, sourceOf(source), quality < 0 ? std::nullopt : std::optional(qualityOf(quality)));
}

int CallHandle::wantedQuality(const QString& deviceId, int source) const {
  const MeshParticipant* p = _call ? _call->participant(deviceId) : nullptr;
  if (!p) return -1;
  const std::optional<VideoQuality> wanted = source == 1 ? p->wantScreen : p->wantCam;
  return wanted ? static_cast<int>(*wanted) : -1;
}

QString CallHandle::participantName(const QString& deviceId) const {
  const MeshParticipant* p = _call ? _call->participant(deviceId) : nullptr;
  return p ? p->name : QString();
}

QString CallHandle::presetText(int source, int quality) {
  return CallQuality::preset(sourceOf(source), qualityOf(quality)).toString();
}

}  // namespace brindamel
