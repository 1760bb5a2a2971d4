// UpdateService: looks for a newer version in the manifest at the fixed download location. It
// never downloads anything: "Atualizar agora" only opens the downloads page in the browser.
#pragma once

#include "platform/timer_clock.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace brindamel {

struct UpdateInfo {
  QString version;
  QString releaseDate;  // empty when the manifest had none
  QString changelog;    // empty when the manifest had none
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

class UpdateService final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(bool hasUpdate READ hasUpdate NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString releaseDate READ releaseDate NOTIFY changed)
  Q_PROPERTY(QString changelog READ changelog NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool lastCheckFailed READ lastCheckFailed NOTIFY changed)
  Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)

 public:
  static const QString kCurrentVersion;
  static const int kCurrentBuild;
  static constexpr int kFetchTimeoutMs = 8000;
  // A manifest is a few hundred bytes; the cap and the whole-fetch deadline keep a slow or
  // endless answer from holding memory or the check.
  static constexpr qint64 kMaxManifestBytes = 64 * 1024;
  static constexpr int kFetchDeadlineMs = 15000;
  static constexpr qint64 kDueGapMs = 10'800'000;
  static constexpr int kWatchIntervalMs = 1'800'000;
  static constexpr int kFirstCheckMs = 4000;

  struct Dependencies {
    QString manifestUrl;               // nativeManifestUrl() when empty
    TimerClock* clock = nullptr;       // the system's timers when null
    std::function<qint64()> nowMs;     // the system clock when empty
    // Opens the downloads page; false when no browser could be started. The platform's URL
    // launcher when empty.
    std::function<bool(const QUrl&)> openPage;
    int fetchDeadlineMs = kFetchDeadlineMs;  // the whole fetch, however steadily bytes arrive
  };

  static UpdateService& instance();
  explicit UpdateService(Dependencies dependencies, QObject* parent = nullptr);

  // The fixed download location followed by "/latest/update-manifest.json".
  static QString nativeManifestUrl();
  static QString downloadsPage();
  // True when the manifest's version (or build) is newer than this build.
  static bool _isVersionGreater(const QString& version, qint64 buildNumber);

  bool checking() const { return _checking; }
  const std::optional<UpdateInfo>& available() const { return _available; }
  bool hasUpdate() const { return _available.has_value(); }
  QString version() const { return _available ? _available->version : QString(); }
  QString releaseDate() const { return _available ? _available->releaseDate : QString(); }
  QString changelog() const { return _available ? _available->changelog : QString(); }
  QString errorText() const { return _errorText.value_or(QString()); }
  bool lastCheckFailed() const { return _lastCheckFailed; }
  QString currentVersion() const { return kCurrentVersion; }
  int requestsForTesting() const { return _requests; }
  void setManifestUrlForTesting(QString url) { _deps.manifestUrl = std::move(url); }

  // One check at a time: a call during a check returns the current answer at once.
  QCoro::Task<std::optional<UpdateInfo>> checkForUpdates(bool silent = false);
  // Checks unless the last due check is less than `minGapMs` old (unless forced).
  QCoro::Task<std::optional<UpdateInfo>> checkIfDue(bool force = false, qint64 minGapMs = kDueGapMs);
  // One check 4 s from now, then one look every 30 minutes; only the first call counts.
  void startWatching();
  // Opens the downloads page and says so in a snack bar (`message`). The dialog stays open.
  Q_INVOKABLE void performUpdate();

 signals:
  void changed();
  // A text for a snack bar of `durationMs`.
  void message(const QString& text, int durationMs);

 private:
  QCoro::Task<std::optional<QJsonObject>> _fetchManifest();
  // Throws std::runtime_error on a value of the wrong type.
  std::optional<UpdateInfo> _read(const QJsonObject& manifest) const;

  Dependencies _deps;
  QNetworkAccessManager _network;
  bool _checking = false;
  std::optional<QString> _errorText;
  std::optional<UpdateInfo> _available;
  bool _lastCheckFailed = false;
  std::optional<qint64> _lastDueCheckMs;
  bool _watching = false;
  int _requests = 0;
};

}  // namespace brindamel
