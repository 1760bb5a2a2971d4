// The name shown for another person wherever the account shows people: the user's own name for a
// contact, and for anyone else only the name the person chose, marked with "~". A stranger can
// choose any name, a contact's included; the mark keeps it from passing for the contact.
#pragma once

#include "models/contact.h"

#include <QString>

#include <optional>

namespace brindamel {

// "~" and the chosen name, trimmed and without marks of its own; "" when nothing is left.
QString markedChosenName(const QString& chosenName);

// `contact`'s display name when there is a contact; else the marked chosen name; else `fallback`.
// A name that is only what the account made up for `accountKey` when its owner chose none (the
// key itself, or "Peer " and its first six characters) is no chosen name and stays unmarked.
QString shownPersonName(const std::optional<Contact>& contact, const QString& chosenName, const QString& fallback,
                        const QString& accountKey = {});

// What an avatar's letter is drawn from: the name without its "~" marks, trimmed.
QString unmarkedName(const QString& shownName);

}  // namespace brindamel
