// What the side panel of the wide layouts shows: a contact's or a group's details.
#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

namespace brindamel {

enum class SidePanelType { contact, group };

struct SidePanelTarget {
  SidePanelType type = SidePanelType::contact;
  QString id{};  // the contact's account key or the group id
  std::optional<QString> name{};

  // The name is only a label: one target per type and id.
  friend bool operator==(const SidePanelTarget& a, const SidePanelTarget& b) {
    return a.type == b.type && a.id == b.id;
  }
};

inline size_t qHash(const SidePanelTarget& target, size_t seed = 0) {
  return qHashMulti(seed, static_cast<int>(target.type), target.id);
}

}  // namespace brindamel

template <>
struct std::hash<brindamel::SidePanelTarget> {
  size_t operator()(const brindamel::SidePanelTarget& target) const { return brindamel::qHash(target); }
};
