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

void MessageLedger::accountUp(bool up, qint64 atMs) {
  const bool isUp = !_up.empty() && !_up.back().to;
  if (up && !isUp) _up.push_back(Span{atMs, std::nullopt});
  if (!up && isUp) _up.back().to = atMs;
}

void MessageLedger::refusing(const QString& peer, bool refusing, qint64 atMs) {
  std::vector<Span>& spans = _refusals[peer];
  const bool isRefusing = !spans.empty() && !spans.back().to;
  if (refusing && !isRefusing) spans.push_back(Span{atMs, std::nullopt});
  if (!refusing && isRefusing) spans.back().to = atMs;
}

void MessageLedger::userRemoved(qint64 atMs) { _removals.push_back(atMs); }

qint64 MessageLedger::_upMs(qint64 from, qint64 to) const {
  qint64 total = 0;
  for (const Span& s : _up) {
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
    const bool overdue = e.depositedMs && *e.depositedMs <= s.from && _upMs(*e.depositedMs, s.from) >= kFetchMs;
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
  const bool removing = std::any_of(_removals.begin(), _removals.end(),
                                    [atMs](qint64 r) { return r <= atMs && atMs - r <= kRemovalMs; });
  for (Entry& e : _entries) {
    if (e.peer != peer) continue;
    const auto copy = shown.constFind(e.id);
    if (copy != shown.cend()) {
      if (!e.firstSeenMs) e.firstSeenMs = atMs;
      e.shownNow = true;
      e.removed = false;
      e.expires = e.expires || copy->expires;
      continue;
    }
    if (!e.shownNow) continue;
    e.shownNow = false;
    if (removing || e.expires) {
      e.removed = true;
      continue;
    }
    out.push_back("message " + e.id.toStdString() + " from " + peer.left(12).toStdString() +
                  " was shown and is gone, with no removing control used");
  }
  return out;
}

std::vector<std::string> MessageLedger::check(const QString& peer, const QHash<QString, Copy>& shown,
                                              const QHash<QString, Copy>& senders) const {
  std::vector<std::string> out;
  for (const Entry& e : _entries) {
    if (e.peer != peer) continue;
    const std::string name = "message " + e.id.toStdString() + " from " + peer.left(12).toStdString();
    const auto mine = senders.constFind(e.id);
    const auto copy = shown.constFind(e.id);
    const bool changeExcused = e.changedMs && _refusedAfter(peer, *e.changedMs);
    if (copy == shown.cend()) {
      // Deleted for everyone by its sender: nothing of it need be left.
      if (mine != senders.cend() && mine->deleted) continue;
      if (e.removed || _refused(e)) continue;
      out.push_back(name + (e.firstSeenMs ? " was shown and is gone" : " never arrived"));
      continue;
    }
    if (mine == senders.cend() || changeExcused) continue;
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

int MessageLedger::refusedCount(const QString& peer, const QHash<QString, Copy>& shown) const {
  return int(std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) {
    return e.peer == peer && !shown.contains(e.id) && !e.removed && _refused(e);
  }));
}

std::size_t MessageLedger::count(const QString& prefix) const {
  return std::size_t(
      std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.peer.startsWith(prefix); }));
}

}  // namespace brindamel::testing
