#include "screens/Chat/view_once_download.h"

#include "utils/media_text.h"

#include <cmath>

namespace brindamel {

void ViewOnceDownload::setSource(QObject* source) {
  ChatSource* chatSource = qobject_cast<ChatSource*>(source);
  if (chatSource == _source) return;
  QObject::disconnect(_sourceConnection);
  _source = chatSource;
  if (_source) _sourceConnection = connect(_source, &ChatSource::changed, this, &ViewOnceDownload::changed);
  emit inputChanged();
  emit changed();
}

void ViewOnceDownload::setConversationKey(const QString& key) {
  if (key == _key) return;
  _key = key;
  emit inputChanged();
  emit changed();
}

void ViewOnceDownload::setMessageId(const QString& id) {
  if (id == _id) return;
  _id = id;
  emit inputChanged();
  emit changed();
}

std::optional<BlobRef> ViewOnceDownload::_pending() const {
  return _source ? _source->pendingBlob(_key, _id) : std::nullopt;
}

std::optional<double> ViewOnceDownload::_progress() const {
  return _source ? _source->blobProgress(_key, _id) : std::nullopt;
}

std::optional<QString> ViewOnceDownload::_error() const {
  return _source ? _source->blobError(_key, _id) : std::nullopt;
}

QString ViewOnceDownload::line() const {
  if (const std::optional<double> p = _progress()) {
    return QStringLiteral("Baixando %1% · visualização única").arg(static_cast<int>(std::lround(*p * 100)));
  }
  const std::optional<BlobRef> pending = _pending();
  if (!pending) return QStringLiteral("Toque para abrir · visualização única");
  if (const std::optional<QString> error = _error()) return *error + QStringLiteral(" · toque para tentar de novo");
  return QStringLiteral("Toque para baixar (") + formatBytes(pending->p) + QStringLiteral(") · visualização única");
}

}  // namespace brindamel
