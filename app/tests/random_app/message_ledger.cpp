/*
 * Records what a run reports as timelines of sends, receipts, running periods, confirmed acts and
 * refusals, and judges the messages the account shows against them. Allowances for delivery and
 * for acts are measured in running time through _upMs, so a stopped account or sender does not use
 * them up. _explaining ties a refusal to an act, and _excuse combines refusals, removals and the
 * sender's copy into the one verdict that check and excused share. Events must be reported in time
 * order, since spans and acts are appended unsorted. look must be called during the run, because
 * it fills in the first sighting and removal reason that the final check reads.
 */
#include "message_ledger.h"

#include <algorithm>

namespace brindamel::testing {

// The pointer leads into _entries and is valid only until sent() adds another entry, which may
// move the vector. Entries are never erased, so the stored indexes stay right.
MessageLedger::Entry* MessageLedger::_find(const QString& id) {
  const auto at = _byId.constFind(id);
  return at == _byId.cend() ? nullptr : &_entries[*at];
}

void MessageLedger::sent(const QString& peer, const QString& id, qint64 atMs) {
  if (id.isEmpty() || _byId.contains(id)) return;
  // The size before the push is the new entry's index, so this must come before push_back.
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
  // A receipt shows the message got through even if no deposit was told, so its time fills the
  // gap. A deposit told later does not replace it.
  if (!e->depositedMs) e->depositedMs = atMs;
  if (!e->receiptMs) e->receiptMs = atMs;
}

void MessageLedger::changedBySender(const QString& id, qint64 atMs) {
  // Here the latest time wins, unlike the deposit and the receipt: an edit at 1000 and a deletion
  // at 5000 leave 5000, and _changeRefused judges that last change.
  if (Entry* e = _find(id)) e->changedMs = atMs;
}

void MessageLedger::_mark(std::vector<Span>& spans, bool on, qint64 atMs) {
  // Only the last span can be open, and repeated reports change nothing: on at 100, on at 200 and
  // off at 500 give the single span 100 to 500.
  const bool isOn = !spans.empty() && !spans.back().to;
  if (on && !isOn) spans.push_back(Span{atMs, std::nullopt});
  if (!on && isOn) spans.back().to = atMs;
}

void MessageLedger::accountUp(bool up, qint64 atMs) { _mark(_up, up, atMs); }

void MessageLedger::senderUp(const QString& sender, bool up, qint64 atMs) { _mark(_sendersUp[sender], up, atMs); }

void MessageLedger::acted(const QString& conversation, Act kind, qint64 atMs, const QStringList& ids) {
  _acts[conversation].push_back(ActRecord{kind, atMs, ids, kind == Act::removal, false});
}

std::vector<std::string> MessageLedger::answered(const QString& conversation, qint64 atMs, bool ok) {
  std::vector<std::string> out;
  auto acts = _acts.find(conversation);
  if (acts == _acts.end()) return out;
  for (ActRecord& a : *acts) {
    // The sending time identifies the removal within its conversation, so the caller must pass the
    // same atMs it gave to acted().
    if (a.kind != Act::removal || a.atMs != atMs || !a.pending) continue;
    a.pending = false;
    a.failed = !ok;
  }
  if (ok) return out;
  // A refusal that leaned on the failed removal needs another act.
  for (auto refusals = _refusals.begin(); refusals != _refusals.end(); ++refusals) {
    if (conversationOf(refusals.key()) != conversation) continue;
    // Carries the previous refusal's end forward, so that each refusal is explained again under
    // the same lower bound refusing() used.
    std::optional<qint64> after;
    for (Refusal& r : *refusals) {
      if (r.actMs == atMs) {
        // The removal is already marked failed, so _explaining passes over it and can only find
        // another act. The search ends at seenMs, when the refusal was noticed, not at the start
        // of its span, which had been moved back to the removal.
        r.actMs = _explaining(refusals.key(), after.value_or(-1), r.seenMs);
        // The start decides which messages are excused. A removal at 1000 with the refusal seen at
        // 4000 had covered sends from 1000; with no other act it covers them from 4000.
        r.span.from = r.actMs.value_or(r.seenMs);
        if (!r.actMs) {
          out.push_back("the account refuses the messages of " + senderOf(refusals.key()).left(12).toStdString() +
                        " in " + conversation.left(18).toStdString() +
                        " after a removal of the account that failed, with no block, delete or leave the user confirmed");
        }
      }
      after = r.span.to;
    }
  }
  return out;
}

bool MessageLedger::removedSince(const QString& conversation, const QString& id, qint64 atMs) const {
  const auto acts = _acts.constFind(conversation);
  if (acts == _acts.cend()) return false;
  return std::any_of(acts->begin(), acts->end(), [&](const ActRecord& a) {
    if (a.atMs < atMs) return false;
    if (a.kind == Act::messageDeletion) return a.ids.contains(id);
    // Any other act counts for the whole conversation, including `other`, which explains no
    // refusal.
    return a.kind != Act::unblock && a.kind != Act::removal;
  });
}

std::optional<qint64> MessageLedger::_explaining(const QString& peer, qint64 afterMs, qint64 atMs) const {
  // After the last refusal ended (that one was its act's), with at most kActMs of the account
  // running between the two (a removal from a group reaches an account only while it runs).
  std::optional<qint64> act;
  for (const ActRecord& a : _acts.value(conversationOf(peer))) {
    const bool explains = a.kind == Act::block || a.kind == Act::deletion || a.kind == Act::leave ||
                          (a.kind == Act::removal && !a.failed);
    // The last match wins, as acts are in time order. With the account up from 0 to 20000 and
    // again from 100000, a block at 10000 still explains a refusal seen at 130000: it ran 40000 ms
    // in between, under kActMs.
    if (explains && a.atMs > afterMs && a.atMs <= atMs && _upMs(_up, a.atMs, atMs) <= kActMs) act = a.atMs;
  }
  return act;
}

std::optional<std::string> MessageLedger::refusing(const QString& peer, bool refusing, qint64 atMs) {
  std::vector<Refusal>& refusals = _refusals[peer];
  const bool isRefusing = !refusals.empty() && !refusals.back().span.to;
  if (!refusing) {
    if (isRefusing) refusals.back().span.to = atMs;
    return std::nullopt;
  }
  // A refusal already open is not recorded again, so the state can be reported repeatedly and its
  // failure is told once.
  if (isRefusing) return std::nullopt;
  // The last refusal has ended at this point, so its `to` is set. Only acts after that end count,
  // which keeps one act from explaining two refusals of the same ledger key.
  const std::optional<qint64> act = _explaining(peer, refusals.empty() ? -1 : *refusals.back().span.to, atMs);
  // The refusal is recorded even when nothing explains it, so its messages are still excused and
  // the fault is reported once, not again for each message.
  refusals.push_back(Refusal{Span{act.value_or(atMs), std::nullopt}, atMs, act});
  if (act) return std::nullopt;
  return "the account refuses the messages of " + senderOf(peer).left(12).toStdString() + " in " +
         conversationOf(peer).left(18).toStdString() + " with no block, delete or leave the user confirmed";
}

std::optional<std::string> MessageLedger::blocking(const QString& peer, bool blocked, qint64 atMs) {
  Blocked& state = _blocked[peer];
  if (!blocked) {
    // Forgets both the start and the report, so a later block is judged afresh.
    state = Blocked{};
    return std::nullopt;
  }
  if (!state.sinceMs) state.sinceMs = atMs;
  if (state.reported) return std::nullopt;
  for (const ActRecord& a : _acts.value(peer)) {
    // An unblock from before this block was noticed belongs to an earlier one. The limit is in
    // running time, but the seconds in the text are wall time and may be larger.
    if (a.kind != Act::unblock || a.atMs < *state.sinceMs || _upMs(_up, a.atMs, atMs) <= kActMs) continue;
    state.reported = true;
    return "the account still blocks " + peer.left(12).toStdString() + " " +
           std::to_string((atMs - a.atMs) / 1000) + " s after the user unblocked it";
  }
  return std::nullopt;
}

bool MessageLedger::overdue(const QString& id, qint64 atMs) const {
  const auto at = _byId.constFind(id);
  // An unknown id is not overdue, while a message that has arrived is, since it no longer counts
  // as in flight.
  return at != _byId.cend() && !_inFlight(_entries[*at], atMs);
}

qint64 MessageLedger::_upMs(const std::vector<Span>& spans, qint64 from, qint64 to) {
  qint64 total = 0;
  for (const Span& s : spans) {
    // Clips each span to the window and treats an open one as lasting to its end: spans 0 to 20
    // and 50 onwards, asked from 10 to 70, give 10 + 20 = 30.
    const qint64 a = std::max(from, s.from);
    const qint64 b = std::min(to, s.to.value_or(to));
    if (b > a) total += b - a;
  }
  return total;
}

bool MessageLedger::_inFlight(const Entry& e, qint64 atMs) const {
  // The question may be about a past moment, so a sighting or receipt after atMs must not count.
  const bool arrived = (e.firstSeenMs && *e.firstSeenMs <= atMs) || (e.receiptMs && *e.receiptMs <= atMs);
  if (arrived) return false;
  // Once a relay holds the message, only the account's running time matters. Before that both
  // sides need kFetchMs: if the sender ran 70 s and the account 30 s, it is still in flight.
  if (e.depositedMs && *e.depositedMs <= atMs) return _upMs(_up, *e.depositedMs, atMs) < kFetchMs;
  // Never taken by a relay before then: its sender had time to hand it over and the account to
  // fetch it.
  return _upMs(_sendersUp.value(senderOf(e.peer)), e.sentMs, atMs) < kFetchMs || _upMs(_up, e.sentMs, atMs) < kFetchMs;
}

bool MessageLedger::_refused(const Entry& e) const {
  const auto refusals = _refusals.constFind(e.peer);
  if (refusals == _refusals.cend()) return false;
  for (const Refusal& r : *refusals) {
    const Span& s = r.span;
    // The start is inclusive and the end exclusive: a refusal from 1000 to 5000 covers a message
    // sent at 1000 but not one sent at 5000.
    if (e.sentMs >= s.from && (!s.to || e.sentMs < *s.to)) return true;
    // Sent before the refusal: excused only while still on its way when the refusal began.
    if (e.sentMs < s.from && _inFlight(e, s.from)) return true;
  }
  return false;
}

bool MessageLedger::_changeRefused(const Entry& e) const {
  const auto refusals = _refusals.constFind(e.peer);
  if (refusals == _refusals.cend() || !e.changedMs) return false;
  const qint64 changed = *e.changedMs;
  return std::any_of(refusals->begin(), refusals->end(), [&](const Refusal& r) {
    const Span& s = r.span;
    // A refusal that began before the change excuses it only if it still held then; one that had
    // already ended leaves the decision to the other refusals.
    if (s.from <= changed) return !s.to || changed < *s.to;
    // The change went out before the refusal began: excused while still on its way then, as a
    // message is, by the time its sender and the account both had to pass it on.
    return _upMs(_sendersUp.value(senderOf(e.peer)), changed, s.from) < kFetchMs || _upMs(_up, changed, s.from) < kFetchMs;
  });
}

std::vector<std::string> MessageLedger::look(const QString& peer, const QHash<QString, Copy>& shown, qint64 atMs) {
  std::vector<std::string> out;
  const std::vector<ActRecord> acts = _acts.value(conversationOf(peer));
  for (Entry& e : _entries) {
    if (e.peer != peer) continue;
    const auto copy = shown.constFind(e.id);
    if (copy != shown.cend()) {
      if (!e.firstSeenMs) e.firstSeenMs = atMs;
      e.shownNow = true;
      // A message that is shown again loses its earlier removal reason, so a later disappearance
      // needs a new one.
      e.removedAs.clear();
      // Keeps the longest timer seen, so a copy that later shows none does not lose it. A 30 s
      // timer on a message sent at 1000 has run out from 31000 on.
      e.expiresInSeconds = std::max(e.expiresInSeconds, copy->expiresInSeconds);
      continue;
    }
    // Only the step from shown to gone is judged, so each loss is told once; a message never shown
    // is left to check().
    if (!e.shownNow) continue;
    e.shownNow = false;
    // Its timer runs from its sending, which came after the run noted the send.
    if (e.expiresInSeconds > 0 && atMs - e.sentMs >= e.expiresInSeconds * 1000) {
      e.removedAs = "expired";
      continue;
    }
    // A removal the user confirmed in this conversation, of this message, while it was shown.
    const qint64 seen = *e.firstSeenMs;
    // The act must fall between the first sighting and this look, and this limit is wall time: a
    // look at 100000 accepts acts from 40000 on.
    if (std::any_of(acts.begin(), acts.end(), [&](const ActRecord& a) {
          const bool removes = a.kind == Act::messageDeletion ? a.ids.contains(e.id)
                                                              : a.kind != Act::unblock && a.kind != Act::removal;
          return removes && a.atMs >= seen && a.atMs <= atMs && atMs - a.atMs <= kRemovalMs;
        })) {
      e.removedAs = "removed";
      continue;
    }
    std::string failure = "message " + e.id.toStdString() + " from " + senderOf(peer).left(12).toStdString() +
                          " was shown and is gone";
    if (e.expiresInSeconds > 0) {
      // Adding 999 rounds up, so 1500 ms left reads as 2 s and a single millisecond as 1 s, never
      // as 0.
      failure += " " + std::to_string((e.sentMs + e.expiresInSeconds * 1000 - atMs + 999) / 1000) +
                 " s before its disappearing timer ran out,";
    } else {
      failure += ",";
    }
    out.push_back(failure + " with no removal confirmed in its conversation");
  }
  return out;
}

// The first reason that fits is the one counted, so the order of the tests decides the tally. No
// reason means that the account's copy has to match the sender's.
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
  // With no copy at the sender there is nothing to compare against; check() also relies on this
  // return before it reads the sender's copy.
  if (mine == senders.cend()) return "gone-at-sender";
  if (_changeRefused(e)) return "change-refused";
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
    // `mine` needs no test here: a message shown by the account but absent at the sender was
    // excused above. If both sides show it deleted it passes, and texts are compared only after an
    // edit.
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
    // Uses the same verdict as check(), so a message counted here is one that check() skipped.
    if (const std::optional<std::string> why = _excuse(e, shown, senders)) ++out[*why];
  }
  return out;
}

std::size_t MessageLedger::count(const QString& prefix) const {
  // The prefix is compared with the ledger key, which in a group begins with the conversation:
  // "g1" counts messages under "g1|<peer>", whoever wrote them.
  return std::size_t(
      std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.peer.startsWith(prefix); }));
}

}  // namespace brindamel::testing
