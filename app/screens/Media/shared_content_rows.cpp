#include "screens/Media/shared_content_rows.h"

#include "utils/media_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace brindamel::shared_content {
namespace {

constexpr double kStripGap = 6;
constexpr double kStripWideFrom = 520;  // wider than this shows 6 tiles
constexpr double kGridGap = 4;
constexpr double kGridTileLimit = 160;

bool isAudio(const Message& message) { return message.attachmentType == u"audio"; }

}  // namespace

int clampTab(int tab) { return std::clamp(tab, kMediaTab, kLinksTab); }

QString when(const QDateTime& time, const QDateTime& now) {
  const QDate day = time.date();
  const QDate today = now.date();
  if (day == today) return time.toString(QStringLiteral("HH:mm"));
  if (day.year() == today.year()) return time.toString(QStringLiteral("dd/MM"));
  return time.toString(QStringLiteral("dd/MM/yy"));
}

SharedFileIcon fileIcon(const Message& message) {
  if (isAudio(message)) return SharedFileIcon::voice;
  const QString name = message.attachmentName.value_or(QString()).toLower();
  if (name.endsWith(QStringLiteral(".pdf"))) return SharedFileIcon::pdf;
  // The name is lower-cased first, so the patterns are matched as written; \z, unlike $, does
  // not stop before a final line break.
  struct Rule {
    QRegularExpression pattern;
    SharedFileIcon icon;
  };
  static const Rule rules[] = {
      {QRegularExpression(QStringLiteral("\\.(zip|rar|7z|tar|gz)\\z")), SharedFileIcon::archive},
      {QRegularExpression(QStringLiteral("\\.(xls|xlsx|csv|ods)\\z")), SharedFileIcon::table},
      {QRegularExpression(QStringLiteral("\\.(doc|docx|odt|txt|md|rtf)\\z")), SharedFileIcon::textDocument},
      {QRegularExpression(QStringLiteral("\\.(mp3|wav|ogg|m4a|opus)\\z")), SharedFileIcon::audioFile},
      {QRegularExpression(QStringLiteral("\\.(mp4|mov|mkv|webm)\\z")), SharedFileIcon::movie},
  };
  for (const Rule& rule : rules) {
    if (rule.pattern.match(name).hasMatch()) return rule.icon;
  }
  return SharedFileIcon::file;
}

QString fileIconName(SharedFileIcon icon) {
  switch (icon) {
    case SharedFileIcon::voice: return QStringLiteral("graphic_eq");
    case SharedFileIcon::pdf: return QStringLiteral("picture_as_pdf");
    case SharedFileIcon::archive: return QStringLiteral("folder_zip");
    case SharedFileIcon::table: return QStringLiteral("table_chart");
    case SharedFileIcon::textDocument: return QStringLiteral("description");
    case SharedFileIcon::audioFile: return QStringLiteral("audio_file");
    case SharedFileIcon::movie: return QStringLiteral("movie");
    case SharedFileIcon::file: break;
  }
  return QStringLiteral("insert_drive_file");
}

QString fileTitle(const Message& message) {
  if (isAudio(message)) return QStringLiteral("Mensagem de voz");
  const QString name = message.attachmentName.value_or(QString());
  return name.isEmpty() ? QStringLiteral("Arquivo") : name;
}

QString saveName(const Message& message) {
  if (!isAudio(message)) return suggestedSaveName(message.attachmentName.value_or(QString()), QStringLiteral("arquivo"));
  const QString fallback = QStringLiteral("audio.wav");
  // Characters one desktop or another refuses in a name stand as "-".
  static const QRegularExpression refused(QStringLiteral("[<>:\"|?*]"));
  QString name = suggestedSaveName(message.attachmentName.value_or(QString()), QString());
  name.replace(refused, QStringLiteral("-"));
  if (name.isEmpty()) return fallback;
  // Names of devices, whatever follows the first dot, are not files on every desktop.
  static const QRegularExpression device(QStringLiteral("\\A(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\.|\\z)"),
                                         QRegularExpression::CaseInsensitiveOption);
  if (device.match(name).hasMatch()) return fallback;
  if (!name.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive)) name += QStringLiteral(".wav");
  return name;
}

QString fileSubtitle(const Message& message, const QString& sender, const QDateTime& now) {
  QStringList parts{sender, when(toQDateTime(message.timestamp).toLocalTime(), now)};
  if (isAudio(message) && message.mediaDurationSeconds) parts << formatDuration(*message.mediaDurationSeconds);
  return parts.join(QStringLiteral(" · "));
}

int stripColumns(double width) { return width > kStripWideFrom ? 6 : 4; }

double stripTileSide(double width) {
  const int columns = stripColumns(width);
  return std::max(0.0, (width - (columns - 1) * kStripGap) / columns);
}

int gridColumns(double width) {
  if (width <= 0) return 1;
  return std::max(1, static_cast<int>(std::ceil(width / (kGridTileLimit + kGridGap))));
}

double gridTileSide(double width) {
  const int columns = gridColumns(width);
  return std::max(0.0, (width - kGridGap * (columns - 1)) / columns);
}

}  // namespace brindamel::shared_content
