#include "message_ledger.h"

#include <algorithm>

namespace brindamel::testing {

MessageLedger::Entry* MessageLedger::_find(const QString& id) {
  const auto at = _byId.constFind(id);
  return at == _byId.cend() ? nullptr : &_entries[*at];
}

void MessageLedger::sent(const QString& peer, const QString& id, qint64 atMs) {
  if (id.isEmpty() || _byId.contains(id)) return;
  _byId.insert(id, _entries.size());
  Entry entry;
  entry.peer = peer;
  entry.id = id;
  entry.sentMs = atMs;
  _entries.push_back(std::move(entry));
}

void MessageLedger::deposited(const QString& id, qint64 atMs) {
  if (Entry* e = _find(id); e && !e->depositedMs) e->depositedMs = atMs;
}

void MessageLedger::receipted(const QString& id, qint64 atMs) {
  Entry* e = _find(id);
  if (!e) return;
  if (!e->depositedMs) e->depositedMs = atMs;
  if (!e->receiptMs) e->receiptMs = atMs;
}

void MessageLedger::changedBySender(const QString& id, qint64 atMs) {
  if (Entry* e = _find(id)) e->changedMs = atMs;
}

void MessageLedger::_mark(std::vector<Span>& spans, bool on, qint64 atMs) {
  const bool isOn = !spans.empty() && !spans.back().to;
  if (on && !isOn) spans.push_back(Span{atMs, std::nullopt});
  if (!on && isOn) spans.back().to = atMs;
}

void MessageLedger::accountUp(bool up, qint64 atMs) { _mark(_up, up, atMs); }

void MessageLedger::senderUp(const QString& sender, bool up, qint64 atMs) { _mark(_sendersUp[sender], up, atMs); }

void MessageLedger::acted(const QString& conversation, qint64 atMs) { _acts[conversation].push_back(atMs); }

bool MessageLedger::actedSince(const QString& conversation, qint64 atMs) const {
  const std::vector<qint64> acts = _acts.value(conversation);
  return std::any_of(acts.begin(), acts.end(), [atMs](qint64 a) { return a >= atMs; });
}

std::optional<std::string> MessageLedger::refusing(const QString& peer, bool refusing, qint64 atMs) {
  std::vector<Span>& spans = _refusals[peer];
  const bool isRefusing = !spans.empty() && !spans.back().to;
  if (!refusing) {
    if (isRefusing) spans.back().to = atMs;
    return std::nullopt;
  }
  if (isRefusing) return std::nullopt;
  // The act that explains it: after the last refusal ended (that one was its act's), with at
  // most kActMs of the account running between the two (a removal from a group reaches an
  // account only while it runs).
  const qint64 after = spans.empty() ? -1 : *spans.back().to;
  std::optional<qint64> act;
  for (qint64 a : _acts.value(conversationOf(peer))) {
    if (a > after && a <= atMs && _upMs(_up, a, atMs) <= kActMs) act = a;
  }
  spans.push_back(Span{act.value_or(atMs), std::nullopt});
  if (act) return std::nullopt;
  return "the account refuses the messages of " + senderOf(peer).left(12).toStdString() + " in " +
         conversationOf(peer).left(18).toStdString() + " with no block, delete or leave the user confirmed";
}

qint64 MessageLedger::_upMs(const std::vector<Span>& spans, qint64 from, qint64 to) {
  qint64 total = 0;
  for (const Span& s : spans) {
    const qint64 a = std::max(from, s.from);
    const qint64 b = std::min(to, s.to.value_or(to));
    if (b > a) total += b - a;
  }
  return total;
}

bool MessageLedger::_refused(const Entry& e) const {
  const auto spans = _refusals.constFind(e.peer);
  if (spans == _refusals.cend()) return false;
  for (const Span& s : *spans) {
    if (e.sentMs >= s.from && (!s.to || e.sentMs < *s.to)) return true;
    if (e.sentMs >= s.from) continue;
    // Sent before the refusal: excused only while still on its way when the refusal began.
    const bool arrived = (e.firstSeenMs && *e.firstSeenMs <= s.from) || (e.receiptMs && *e.receiptMs <= s.from);
    bool overdue = false;
    if (e.depositedMs && *e.depositedMs <= s.from) {
      overdue = _upMs(_up, *e.depositedMs, s.from) >= kFetchMs;
    } else {
      // Never taken by a relay before the refusal: its sender had time to hand it over and the
      // account to fetch it.
      overdue = _upMs(_sendersUp.value(senderOf(e.peer)), e.sentMs, s.from) >= kFetchMs &&
                _upMs(_up, e.sentMs, s.from) >= kFetchMs;
    }
    if (!arrived && !overdue) return true;
  }
  return false;
}

bool MessageLedger::_refusedAfter(const QString& peer, qint64 atMs) const {
  const auto spans = _refusals.constFind(peer);
  if (spans == _refusals.cend()) return false;
  return std::any_of(spans->begin(), spans->end(), [atMs](const Span& s) { return !s.to || *s.to > atMs; });
}

std::vector<std::string> MessageLedger::look(const QString& peer, const QHash<QString, Copy>& shown, qint64 atMs) {
  std::vector<std::string> out;
  const std::vector<qint64> acts = _acts.value(conversationOf(peer));
  for (Entry& e : _entries) {
    if (e.peer != peer) continue;
    const auto copy = shown.constFind(e.id);
    if (copy != shown.cend()) {
      if (!e.firstSeenMs) e.firstSeenMs = atMs;
      e.shownNow = true;
      e.removedAs.clear();
      e.expires = e.expires || copy->expires;
      continue;
    }
    if (!e.shownNow) continue;
    e.shownNow = false;
    if (e.expires) {
      e.removedAs = "expired";
      continue;
    }
    // A removal the user confirmed in this conversation while the message was shown.
    const qint64 seen = *e.firstSeenMs;
    if (std::any_of(acts.begin(), acts.end(), [&](qint64 a) { return a >= seen && a <= atMs && atMs - a <= kRemovalMs; })) {
      e.removedAs = "removed";
      continue;
    }
    out.push_back("message " + e.id.toStdString() + " from " + senderOf(peer).left(12).toStdString() +
                  " was shown and is gone, with no removal confirmed in its conversation");
  }
  return out;
}

std::optional<std::string> MessageLedger::_excuse(const Entry& e, const QHash<QString, Copy>& shown,
                                                  const QHash<QString, Copy>& senders) const {
  const auto mine = senders.constFind(e.id);
  const auto copy = shown.constFind(e.id);
  if (copy == shown.cend()) {
    // Deleted for everyone by its sender: nothing of it need be left.
    if (mine != senders.cend() && mine->deleted) return "deleted-by-sender";
    if (!e.removedAs.empty()) return e.removedAs;
    if (_refused(e)) return "refused";
    return std::nullopt;
  }
  if (mine == senders.cend()) return "gone-at-sender";
  if (e.changedMs && _refusedAfter(e.peer, *e.changedMs)) return "change-refused";
  return std::nullopt;
}

std::vector<std::string> MessageLedger::check(const QString& peer, const QHash<QString, Copy>& shown,
                                              const QHash<QString, Copy>& senders) const {
  std::vector<std::string> out;
  for (const Entry& e : _entries) {
    if (e.peer != peer || _excuse(e, shown, senders)) continue;
    const std::string name = "message " + e.id.toStdString() + " from " + senderOf(peer).left(12).toStdString();
    const auto mine = senders.constFind(e.id);
    const auto copy = shown.constFind(e.id);
    if (copy == shown.cend()) {
      out.push_back(name + (e.firstSeenMs ? " was shown and is gone" : " never arrived"));
      continue;
    }
    if (mine->deleted && !copy->deleted) {
      out.push_back(name + " was deleted for everyone and is still shown");
    } else if (!mine->deleted && copy->deleted) {
      out.push_back(name + " is shown deleted, and its sender did not delete it");
    } else if (!mine->deleted && mine->edited && (copy->text != mine->text || !copy->edited)) {
      out.push_back(name + " shows \"" + copy->text.left(40).toStdString() + "\", not its edit \"" +
                    mine->text.left(40).toStdString() + "\"");
    }
  }
  return out;
}

std::map<std::string, int> MessageLedger::excused(const QString& peer, const QHash<QString, Copy>& shown,
                                                  const QHash<QString, Copy>& senders) const {
  std::map<std::string, int> out;
  for (const Entry& e : _entries) {
    if (e.peer != peer) continue;
    if (const std::optional<std::string> why = _excuse(e, shown, senders)) ++out[*why];
  }
  return out;
}

std::size_t MessageLedger::count(const QString& prefix) const {
  return std::size_t(
      std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.peer.startsWith(prefix); }));
}

}  // namespace brindamel::testing
