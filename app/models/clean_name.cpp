#include "models/clean_name.h"

namespace brindamel {

std::optional<QString> cleanName(const std::optional<QString>& name) {
  if (!name) return std::nullopt;
  QString text = *name;
  for (QChar& c : text) {
    if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
  }
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  if (text.size() > kMaxCleanNameLength) {
    qsizetype cut = kMaxCleanNameLength;
    // Half a surrogate pair would turn into a replacement character once encoded.
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    text.truncate(cut);
  }
  return text;
}

}  // namespace brindamel
