// AppPreferences: the user's update-reminder preferences, watched by the screens.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace brindamel {

class AppPreferences final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool notifyUpdates READ notifyUpdates WRITE setNotifyUpdates NOTIFY changed)

 public:
  static AppPreferences& instance();
  explicit AppPreferences(std::function<std::int64_t()> nowMs = {});

  // Obtains the preferences store; without it the model answers with defaults.
  void load();
  bool notifyUpdates() const;
  void setNotifyUpdates(bool value);

  void markUpdateDialogShown(const QString& version) { _mark(kDialogKey, version); }
  bool updateDialogDue(const QString& version) const { return _due(kDialogKey, version, 86400); }
  void markUpdateNoticeShown(const QString& version) { _mark(kNoticeKey, version); }
  bool updateNoticeDue(const QString& version) const { return _due(kNoticeKey, version, 172800); }

  // Stands in for a preferences store that could not be opened.
  void setUnavailableForTesting() { _failing = true; _preferences.reset(); }

 signals:
  void changed();

 private:
  static inline const QString kNotifyKey = QStringLiteral("qz_avisar_atualizacoes");
  static inline const QString kDialogKey = QStringLiteral("qz_atualizacao_dialogo");
  static inline const QString kNoticeKey = QStringLiteral("qz_atualizacao_notificacao");

  void _mark(const QString& key, const QString& version);
  bool _due(const QString& key, const QString& version, std::int64_t intervalSeconds) const;

  std::function<std::int64_t()> _nowMs;
  std::unique_ptr<QSettings> _preferences;
  bool _failing = false;
};

}  // namespace brindamel
