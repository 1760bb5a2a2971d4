/*
 * Keeps the answer to whether a newer release exists, from a JSON manifest fetched over HTTP. A
 * timer or a caller enters through checkIfDue or checkForUpdates; _fetchManifest returns the
 * parsed object or nothing, _read turns it into an UpdateInfo or throws, and the outcome lands in
 * _available, _lastCheckFailed and _errorText before changed() is emitted. _checking spans the
 * whole asynchronous check and must be cleared on each path that finishes it. performUpdate works
 * from the stored answer and starts no check.
 */
#include "services/update_service.h"

#include "brindamel_build_config.h"
#include "platform/platform_plugins.h"

#include <QCoro/QCoroNetworkReply>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

namespace brindamel {
namespace {

// Only an absent key gives the fallback: an explicit JSON null is not undefined, so it throws like
// a number would.
QString readText(const QJsonObject& object, const char* key, const QString& fallback) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined()) return fallback;
  if (!value.isString()) throw std::runtime_error(std::string("\"") + key + "\" não é um texto");
  return value.toString();
}

// An integer, or any value whose text form is a decimal integer.
qint64 readBuild(const QJsonObject& object) {
  const QJsonValue value = object.value(QStringLiteral("build_number"));
  // With a current build of 1 or more, a manifest without a build can win on its version text
  // alone.
  if (value.isUndefined()) return 1;
  if (value.isDouble()) {
    const double number = value.toDouble();
    // The round trip through qint64 rejects fractions: 7.5 becomes 7, differs, and falls through
    // to the throw.
    if (number == double(qint64(number))) return qint64(number);
  } else if (value.isString()) {
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok, 10);
    if (ok) return number;
  }
  throw std::runtime_error("\"build_number\" não é um número inteiro");
}

QJsonObject readObject(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  // The empty object lets nested lookups chain: with "platforms" absent, the inner keys simply
  // read as absent too.
  if (value.isUndefined()) return {};
  if (!value.isObject()) throw std::runtime_error(std::string("\"") + key + "\" não é um objeto");
  return value.toObject();
}

}  // namespace

const QString UpdateService::kCurrentVersion = QStringLiteral(BRINDAMEL_VERSION);
const int UpdateService::kCurrentBuild = BRINDAMEL_BUILD_NUMBER;

// Built on first use with empty Dependencies, so the constructor fills in each default.
UpdateService& UpdateService::instance() {
  static UpdateService service(Dependencies{});
  return service;
}

UpdateService::UpdateService(Dependencies dependencies, QObject* parent)
    : QObject(parent), _deps(std::move(dependencies)) {
  if (_deps.manifestUrl.isEmpty()) _deps.manifestUrl = nativeManifestUrl();
  if (!_deps.clock) _deps.clock = &TimerClock::system();
  if (!_deps.nowMs) _deps.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!_deps.openPage) {
    _deps.openPage = [](const QUrl& url) {
      // Looked up on each call, not at construction; a missing launcher counts as a failed launch.
      UrlLauncher* launcher = PlatformPlugins::current().urlLauncher;
      return launcher && launcher->launch(url);
    };
  }
  // A redirect is not followed: the 3xx answer comes back as it is and fails the status check in
  // _fetchManifest.
  _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QString UpdateService::nativeManifestUrl() {
  QString base = QStringLiteral(BRINDAMEL_UPDATE_LOCATION);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/latest/update-manifest.json");
}

QString UpdateService::downloadsPage() { return QStringLiteral(BRINDAMEL_DOWNLOADS_PAGE); }

bool UpdateService::_isVersionGreater(const QString& version, qint64 buildNumber) {
  // A higher build wins whatever the version text says, even a lower version.
  if (buildNumber > kCurrentBuild) return true;
  const QStringList offered = version.split(QLatin1Char('.'));
  const QStringList current = kCurrentVersion.split(QLatin1Char('.'));
  // Parts compare as numbers, so "1.10.0" beats "1.9.3" because 10 > 9. A part that is not a
  // number counts as 0.
  for (qsizetype i = 0; i < offered.size() && i < current.size(); ++i) {
    bool ok = false;
    qint64 a = offered[i].toLongLong(&ok, 10);
    if (!ok) a = 0;
    qint64 b = current[i].toLongLong(&ok, 10);
    if (!ok) b = 0;
    if (a != b) return a > b;
  }
  // With all shared parts equal, the longer version is the greater: "1.2.1" beats "1.2".
  return offered.size() > current.size();
}

QCoro::Task<std::optional<QJsonObject>> UpdateService::_fetchManifest() {
  QNetworkRequest request{QUrl(_deps.manifestUrl)};
  // This limit concerns a stalled transfer and starts over as bytes arrive; the separate deadline
  // timer bounds the total time.
  request.setTransferTimeout(kFetchTimeoutMs);
  ++_requests;
  QNetworkReply* reply = _network.get(request);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
  deadline.start(_deps.fetchDeadlineMs);
  auto tooLarge = [reply] {
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    // The declared length stops a large answer early; the buffered size covers one that declares
    // none. Nothing is read until the end, so bytesAvailable() counts the whole body so far.
    if (reply->bytesAvailable() > kMaxManifestBytes || (declared.isValid() && declared.toLongLong() > kMaxManifestBytes)) {
      reply->abort();
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, tooLarge);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, tooLarge);
  auto finished = qCoro(reply).waitForFinished();
  co_await std::move(finished);
  reply->deleteLater();
  // Both abort() paths, deadline and size, surface here as an error.
  if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  // One byte over the cap tells an oversized body from one of exactly 65,536 bytes.
  const QByteArray body = reply->read(kMaxManifestBytes + 1);
  if (body.size() > kMaxManifestBytes) co_return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(body);
  if (!document.isObject()) co_return std::nullopt;
  co_return document.object();
}

std::optional<UpdateInfo> UpdateService::_read(const QJsonObject& manifest) const {
  const QString version = readText(manifest, "version", QStringLiteral("1.0.0"));
  const qint64 build = readBuild(manifest);
  const QString changelog = readText(manifest, "changelog", QString());
  const QString releaseDate = readText(manifest, "release_date", QString());
  // The top-level fields are type-checked before this, so a malformed changelog fails the check
  // even when nothing newer is offered.
  if (!_isVersionGreater(version, build)) return std::nullopt;
  const QJsonObject x64 = readObject(readObject(readObject(manifest, "platforms"), "windows"), "x64");
  // Called for the throw alone: a wrong type rejects the manifest, a missing key passes.
  readText(x64, "url", QString());
  readText(x64, "sha256", QString());
  return UpdateInfo{version, releaseDate, changelog};
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkForUpdates(bool silent) {
  if (_checking) co_return std::optional<UpdateInfo>(_available);
  QPointer<UpdateService> self(this);
  _lastCheckFailed = false;
  _checking = true;
  _errorText.reset();
  emit changed();
  auto fetching = _fetchManifest();
  const std::optional<QJsonObject> manifest = co_await std::move(fetching);
  // The service may be destroyed during the wait, so no member may be touched before this test.
  if (!self) co_return std::nullopt;
  // A failed fetch keeps the earlier answer and sets no error text, even when not silent.
  if (!manifest) {
    _lastCheckFailed = true;
    _checking = false;
    emit changed();
    co_return std::optional<UpdateInfo>(_available);
  }
  try {
    // If _read throws, the assignment never happens and the old answer stays; a valid manifest
    // with nothing newer clears it.
    _available = _read(*manifest);
  } catch (const std::exception& error) {
    _lastCheckFailed = true;
    if (!silent) _errorText = QStringLiteral("Erro ao verificar atualizações: ") + QString::fromUtf8(error.what());
  }
  _checking = false;
  emit changed();
  co_return std::optional<UpdateInfo>(_available);
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkIfDue(bool force, qint64 minGapMs) {
  const qint64 now = _deps.nowMs();
  if (!force && _lastDueCheckMs && now - *_lastDueCheckMs < minGapMs) co_return std::optional<UpdateInfo>(_available);
  // Stamped before the check, so a failed one also waits out the gap.
  _lastDueCheckMs = now;
  auto checking = checkForUpdates(/*silent=*/true);
  co_return co_await std::move(checking);
}

void UpdateService::startWatching() {
  if (_watching) return;
  _watching = true;
  // The forced check at 4 s sets the stamp. The tick at 3 h comes 10,796,000 ms later, just under
  // the 10,800,000 gap, so the one at 3.5 h is the next to fetch.
  _deps.clock->every(kWatchIntervalMs, this, [this] { QCoro::connect(checkIfDue(), this, [](auto) {}); });
  _deps.clock->after(kFirstCheckMs, this, [this] { QCoro::connect(checkIfDue(/*force=*/true), this, [](auto) {}); });
}

void UpdateService::performUpdate() {
  const QString version = _available ? _available->version : kCurrentVersion;
  // Only the fixed downloads page is ever opened, never an address from the manifest.
  if (_deps.openPage(QUrl(downloadsPage()))) {
    emit message(QStringLiteral("Abrindo a página da versão ") + version +
                     QStringLiteral(" no navegador. Baixe, feche o Brindamel e substitua os arquivos."),
                 8000);
  } else {
    emit message(QStringLiteral("Nova versão ") + version + QStringLiteral(": baixe em ") + downloadsPage(), 8000);
  }
}

}  // namespace brindamel
