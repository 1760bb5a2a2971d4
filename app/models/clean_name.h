// Tidies a name that someone else chose before it is shown or stored.
#pragma once

#include <QString>

#include <optional>

namespace brindamel {

inline constexpr qsizetype kMaxCleanNameLength = 64;

// Line breaks and tabs become blanks, the text is trimmed and cut to 64 UTF-16 code units
// (one less when the cut would split a surrogate pair). Nullopt for nullopt or an empty result.
std::optional<QString> cleanName(const std::optional<QString>& name);

}  // namespace brindamel
