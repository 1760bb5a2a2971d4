/*
 * Runs one peer connection on a webrtcbin that lives in the shared call pipeline. Descriptions
 * pass through as SDP text; once an exchange is stable, the answer fixes the codec and payload
 * type of each slot, and the slot joins its track's encoder branch to a payloader in front of
 * webrtcbin. That wiring also waits until the peer's DTLS certificate matches the fingerprint in
 * its description, which is checked when the connection comes up. Callbacks on GStreamer threads
 * work on the shared state and post the rest to the UI thread. Closing first takes the slots off
 * their encoders, then hands the elements to a worker that stops them in order.
 */
#include "platform/webrtc/gst/gst_peer_connection.h"

#include "platform/webrtc/gst/gst_codecs.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/sdp_identity.h"

#include <gst/sdp/sdp.h>
// libnice's headers bring GIO, whose structures have members named like Qt's keywords.
#pragma push_macro("signals")
#undef signals
#include <nice/agent.h>
#pragma pop_macro("signals")

#include <QCryptographicHash>
#include <QDebug>
#include <QHostAddress>
#include <QRandomGenerator>

namespace brindamel::webrtc::gst {
namespace {

// Upper bound of m= lines in a remote description: six pass, a seventh makes _apply throw before
// the text is parsed by GStreamer.
constexpr qsizetype kMaxRemoteMediaSections = 6;


// Sections are kept in SDP order, so a section's place in the list is its mline index. payloadType
// is the first format on the m= line, the preferred one, and stays -1 if the line lists none.
// encodingName stays empty unless an rtpmap line names that same payload type.
struct MediaSection {
  QString media;
  QString mid;
  int payloadType = -1;
  QString encodingName;
};

// Reads just enough SDP to match slots with sections. "m=audio 9 UDP/TLS/RTP/SAVPF 111 0" followed
// by "a=mid:0" and "a=rtpmap:111 opus/48000/2" gives media "audio", payload type 111, mid "0" and
// encoding name "opus"; the rtpmap of format 0 would be passed over.
QList<MediaSection> mediaSections(const QString& sdp) {
  QList<MediaSection> sections;
  for (QString line : sdp.split(QLatin1Char('\n'))) {
    // SDP lines end in CR LF; splitting at LF leaves the CR, which would otherwise stick to the
    // last value, such as the mid.
    line = line.trimmed();
    if (line.startsWith(QLatin1String("m="))) {
      MediaSection section;
      const QStringList parts = line.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (!parts.isEmpty()) section.media = parts[0];
      // The parts are media, port, protocol and then the formats, so index 3 is the first format.
      // One that is not a number, as in a data channel section, gives 0.
      if (parts.size() > 3) section.payloadType = parts[3].toInt();
      sections.append(section);
    } else if (!sections.isEmpty()) {
      // Attributes belong to the latest m= line. Those before the first one apply to the whole
      // session and are passed over.
      MediaSection& section = sections.last();
      if (line.startsWith(QLatin1String("a=mid:"))) {
        section.mid = line.mid(6);
      } else if (line.startsWith(QStringLiteral("a=rtpmap:%1 ").arg(section.payloadType))) {
        // The blank that ends the searched prefix keeps payload type 11 from matching the line of
        // 111. What follows it is "opus/48000/2", cut at the first slash.
        const QString value = line.section(QLatin1Char(' '), 1);
        section.encodingName = value.section(QLatin1Char('/'), 0, 0);
      }
    }
  }
  return sections;
}

// A missing description gives an empty text, which mediaSections turns into an empty list, so
// callers need no check of their own.
QString textOf(GstWebRTCSessionDescription* description) {
  if (!description || !description->sdp) return {};
  const TextPtr text(gst_sdp_message_as_text(description->sdp));
  return QString::fromUtf8(text.get());
}

// Decodes the first certificate of a PEM text: the base64 lines between its BEGIN and END marks
// are joined and the loop stops at END, so a chain behind it is not read. Without a BEGIN mark the
// result is empty, which _checkCertificate treats as a mismatch.
QByteArray derFromPem(const QByteArray& pem) {
  QByteArray body;
  bool inside = false;
  for (const QByteArray& line : pem.split('\n')) {
    const QByteArray trimmed = line.trimmed();
    if (trimmed.startsWith("-----BEGIN")) {
      inside = true;
    } else if (trimmed.startsWith("-----END")) {
      break;
    } else if (inside) {
      body += trimmed;
    }
  }
  return QByteArray::fromBase64(body);
}

// Hashes the certificate with the algorithm the peer's description names and writes it as SDP
// does, so that the two can be compared as plain strings: a digest starting with bytes DE AD under
// sha-256 becomes "sha-256 DE:AD:...". A hash name not listed here gives no fingerprint, and so no
// match.
std::optional<QString> fingerprintOf(const QByteArray& der, const QString& hashName) {
  QCryptographicHash::Algorithm algorithm;
  if (hashName == QLatin1String("sha-256")) algorithm = QCryptographicHash::Sha256;
  else if (hashName == QLatin1String("sha-384")) algorithm = QCryptographicHash::Sha384;
  else if (hashName == QLatin1String("sha-512")) algorithm = QCryptographicHash::Sha512;
  else if (hashName == QLatin1String("sha-1")) algorithm = QCryptographicHash::Sha1;
  else return std::nullopt;
  // toHex puts the colons in and writes lower case; only the digest is raised to upper case, the
  // hash name stays as given.
  return hashName + QLatin1Char(' ') +
         QString::fromLatin1(QCryptographicHash::hash(der, algorithm).toHex(':').toUpper());
}

GstWebRTCRTPTransceiverDirection gstDirection(TransceiverDirection direction) {
  switch (direction) {
    case TransceiverDirection::sendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case TransceiverDirection::sendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case TransceiverDirection::recvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case TransceiverDirection::inactive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  // A value that none of the cases names falls back to both directions.
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

// Codec preferences with the slot's own SSRC: webrtcbin announces it, and the receiver tells
// the streams of a bundle apart by it (two slots may carry the same codec).
void setCodecCaps(GstWebRTCRTPTransceiver* transceiver, MediaKind kind, const QList<CodecCapability>& codecs,
                  guint ssrc) {
  const CapsPtr caps = codecPreferenceCaps(kind, codecs);
  // Each structure of the caps is one codec, so the SSRC goes into all of them: whichever codec is
  // negotiated then carries it.
  for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
    gst_structure_set(gst_caps_get_structure(caps.get(), i), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  }
  g_object_set(transceiver, "codec-preferences", caps.get(), nullptr);
}

// Releases the shared_ptr made with new for a signal handler. GLib calls it when the handler is
// disconnected or its object is finalized, and only after a running call of that closure is over.
template <typename T>
void freeRef(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); }

using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, Releaser<gst_webrtc_session_description_free>>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, Releaser<gst_sdp_message_free>>;

}  // namespace

// Configures the webrtcbin completely, handlers included, before it joins the pipeline, so that no
// pad, element or state change can slip by before someone listens.
GstPeerConnection::GstPeerConnection(std::shared_ptr<CallPipeline> pipeline, PeerConnectionConfig config)
    : _pipeline(std::move(pipeline)), _shared(std::make_shared<Shared>(this)) {
  // onIncoming stamps packets with this clock and _updateState reads it for the silence, so it
  // must run before a probe can fire.
  _shared->clock.start();
  _shared->pipeline = _pipeline;
  const GstStackOptions& options = _pipeline->options();
  _webrtc = makeElement("webrtcbin", _pipeline->uniqueName("link").toUtf8().constData());
  // With this policy all media share one transport, which is why _checkCertificate can settle the
  // matter by asking the first slot alone.
  g_object_set(_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               options.jitterLatencyMs, nullptr);
  const GstIceServers servers = gstIceServers(config.iceServers);
  if (servers.stunServer) {
    g_object_set(_webrtc, "stun-server", servers.stunServer->toUtf8().constData(), nullptr);
  }
  for (const QString& turn : servers.turnServers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(_webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
    // The address carries the credentials: it never goes into the log.
    if (!added) qDebug().noquote() << "[Chamada] Servidor TURN recusado pelo GStreamer";
  }
  if (config.relayOnly) {
    // ICE then uses only candidates that go through a TURN server.
    g_object_set(_webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
  GObject* iceAgent = nullptr;
  g_object_get(_webrtc, "ice-agent", &iceAgent, nullptr);
  // Both property reads hand over a reference: the ICE object's ends with this block, while
  // libnice's agent is kept in _agent, which stats() asks for the selected pair.
  if (const GObjectPtr<GObject> ice{iceAgent}) {
    g_object_set(ice.get(), "ice-tcp", options.iceTcp ? TRUE : FALSE, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice.get(), "agent", &agent, nullptr);
    _agent.reset(agent);
  }
  if (_agent) {
    // Never open ports on the router.
    g_object_set(_agent.get(), "upnp", FALSE, nullptr);
    for (const QString& address : options.localAddresses) {
      // libnice gathers on every interface unless addresses are added, and then on these alone; an
      // empty list keeps its default. A text that is no IP address is skipped.
      NiceAddress nice;
      nice_address_init(&nice);
      if (nice_address_set_from_string(&nice, address.toUtf8().constData())) {
        nice_agent_add_local_address(NICE_AGENT(_agent.get()), &nice);
      }
    }
  }
  // Each handler owns a shared_ptr of its own on the heap, so a callback still running on a
  // GStreamer thread finds the state alive even when the connection has gone.
  auto* ref = new std::shared_ptr<Shared>(_shared);
  g_signal_connect_data(_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), ref,
                        freeRef<Shared>, GConnectFlags{});
  g_signal_connect_data(_webrtc, "notify::connection-state", G_CALLBACK(onConnectionState),
                        new std::shared_ptr<Shared>(_shared), freeRef<Shared>, GConnectFlags{});
  g_signal_connect_data(_webrtc, "pad-added", G_CALLBACK(onPadAdded),
                        new std::shared_ptr<Shared>(_shared), freeRef<Shared>, GConnectFlags{});
  // The elements _watchElement looks for sit in bins nested within webrtcbin, whose own
  // element-added signal would not report them.
  g_signal_connect_data(_webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded),
                        new std::shared_ptr<Shared>(_shared), freeRef<Shared>, GConnectFlags{});
  {
    const CallPipeline::Changing changing(*_pipeline);
    // From here on the bin owns the element and _webrtc merely borrows it; close() takes
    // references of its own before the pointer is cleared.
    gst_bin_add(_pipeline->bin(), _webrtc);
    // An element added to a running bin keeps its own state until it is told to follow.
    gst_element_sync_state_with_parent(_webrtc);
  }
  // Silence raises no event, so it has to be looked for on a timer. The same tick repeats the
  // certificate check while the handshake has not yet shown one.
  _watch.setInterval(options.silenceCheckInterval);
  QObject::connect(&_watch, &QTimer::timeout, this, [this] { _updateState(); });
  _watch.start();
}

// close() returns at once when it has already run, so an explicit close before destruction does no
// harm.
GstPeerConnection::~GstPeerConnection() { close(); }

// --- Events from GStreamer threads --------------------------------------------------------
// They reach the connection only through its poster, whose functions run on the UI thread
// while the connection lives.

void GstPeerConnection::onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  Shared* shared = static_cast<std::shared_ptr<Shared>*>(data)->get();
  // The string belongs to the signal and is gone when the handler returns, so it is copied before
  // the post.
  const QString line = QString::fromUtf8(candidate);
  const int index = static_cast<int>(mline);
  GstPeerConnection* owner = shared->owner;
  shared->poster.post([owner, line, index] {
    if (owner->_closed || line.isEmpty()) return;
    IceCandidate c{line, std::nullopt, index};
    // The mid is looked up on the UI thread in the description as it is then. With "a=mid:video"
    // in the second section, a candidate of index 1 goes out with sdpMid "video"; without a match
    // it goes out with the index alone.
    const QList<MediaSection> sections = mediaSections(owner->_descriptionText("local-description"));
    if (index >= 0 && index < sections.size() && !sections[index].mid.isEmpty()) c.sdpMid = sections[index].mid;
    emit owner->iceCandidate(c);
  });
}

void GstPeerConnection::onConnectionState(GObject* object, GParamSpec*, gpointer data) {
  Shared* shared = static_cast<std::shared_ptr<Shared>*>(data)->get();
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // Read here and sent along by value, so that each notification reports the state seen at that
  // moment and _raw changes on the UI thread.
  g_object_get(object, "connection-state", &state, nullptr);
  GstPeerConnection* owner = shared->owner;
  shared->poster.post([owner, state] {
    owner->_raw = state;
    owner->_updateState();
  });
}

void GstPeerConnection::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  Shared* shared = static_cast<std::shared_ptr<Shared>*>(data)->get();
  // The sink pads that _addSlot requests raise this signal as well; only output pads bring
  // received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  CapsPtr caps(gst_pad_get_current_caps(pad));
  // A pad has current caps only after a caps event has passed through it. Before that, the query
  // tells what it is going to carry.
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  const GstStructure* s = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
  const CodecSpec* codec = s ? codecByName(QString::fromUtf8(gst_structure_get_string(s, "encoding-name"))) : nullptr;
  // The structure read above lies inside these caps and must not be used past this line.
  caps.reset();
  if (!codec) return;
  GstWebRTCRTPTransceiver* received = nullptr;
  g_object_get(pad, "transceiver", &received, nullptr);
  // Held by the function posted below, which is dropped unrun once the connection closes.
  const std::shared_ptr<GstWebRTCRTPTransceiver> transceiver = adoptRef(received);
  std::shared_ptr<GstRemoteTrack> track;
  {
    // The chain is built here and not in the posted function, since the first buffers would
    // otherwise meet an unlinked pad. The lock covers the serial number, the build and the list,
    // so close() and stats(), which take it too, see no half-connected track.
    const std::lock_guard lock(shared->mutex);
    track = std::make_shared<GstRemoteTrack>(
        shared->pipeline, codec->kind,
        QStringLiteral("remote-%1").arg(++shared->remoteSerial), shared->verified);
    try {
      track->connect(pad, *codec);
    } catch (const WebRtcError& error) {
      qDebug().noquote() << "[Chamada] Mídia recebida:" << error.what();
      // The track was not listed yet, so it goes with this scope and no remoteTrack signal
      // follows.
      return;
    }
    // The list keeps the track until close() retires its chain, even if the posted function is
    // dropped or nobody keeps the track it hands out.
    shared->remoteTracks.push_back(track);
  }
  GstPeerConnection* owner = shared->owner;
  shared->poster.post([owner, transceiver, track] {
    // The slots belong to the UI thread, so the search happens there. The index stays -1 when no
    // slot holds this transceiver.
    int index = -1;
    for (std::size_t i = 0; i < owner->_slots.size(); ++i) {
      if (owner->_slots[i].transceiver == transceiver.get()) index = static_cast<int>(i);
    }
    if (!owner->_closed) emit owner->remoteTrack(index, track);
  });
}

// Transport bins are filled before they join webrtcbin, so a bin that arrives is searched too.
void GstPeerConnection::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto* ref = static_cast<std::shared_ptr<Shared>*>(data);
  _watchElement(*ref, element);
  if (!GST_IS_BIN(element)) return;
  const IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(element)));
  GValue item = G_VALUE_INIT;
  // Each step fills the item with a reference to an element; the reset drops it so that the same
  // GValue can take the next one.
  while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
    _watchElement(*ref, GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
}

// Picks out two kinds of element by factory name: nicesrc gets a probe that sees what arrives from
// the network, rtpsession a shorter report interval. An element can come by both through its own
// signal and through the search of its bin, so it is marked; a second probe would count its bytes
// twice.
void GstPeerConnection::_watchElement(const std::shared_ptr<Shared>& shared, GstElement* element) {
  static const GQuark watched = g_quark_from_static_string("brindamel-watched");
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || g_object_get_qdata(G_OBJECT(element), watched)) return;
  const QLatin1String name(GST_OBJECT_NAME(factory));
  if (name == QLatin1String("nicesrc")) {
    g_object_set_qdata(G_OBJECT(element), watched, GINT_TO_POINTER(1));
    GstPad* src = gst_element_get_static_pad(element, "src");
    // close() sets the flag and takes the probe list under this same lock. So either the probe is
    // recorded in time for close() to remove it, or the flag is seen here and none is added.
    const std::lock_guard lock(shared->mutex);
    if (shared->closing) {
      gst_object_unref(src);
      return;
    }
    // nicesrc may push single buffers or lists, so both are asked for. The probe owns its
    // shared_ptr, deleted by the notify function when the probe is removed.
    const gulong id = gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onIncoming,
        new std::shared_ptr<Shared>(shared), [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); });
    shared->probes.emplace_back(src, id);  // keeps the pad's reference
  } else if (name == QLatin1String("rtpsession")) {
    g_object_set_qdata(G_OBJECT(element), watched, GINT_TO_POINTER(1));
    // Reports often enough that a peer sending no media is still heard within the silence time.
    const auto interval = shared->pipeline->options().rtcpInterval;
    // The property counts nanoseconds: an interval of 500 ms is set as 500000000.
    g_object_set(element, "rtcp-min-interval",
                 static_cast<guint64>(std::chrono::nanoseconds(interval).count()), nullptr);
  }
}

GstPadProbeReturn GstPeerConnection::onIncoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // Runs on the receiving thread for each buffer or list, ahead of decryption. It keeps the byte
  // count for stats() and the time of the last arrival, from which _updateState works out the
  // silence.
  Shared* shared = static_cast<std::shared_ptr<Shared>*>(data)->get();
  // Dropped before the counters below, so this traffic also counts as silence.
  if (shared->dropIncoming) return GST_PAD_PROBE_DROP;
  gsize size = 0;
  GstBuffer* first = nullptr;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    first = GST_PAD_PROBE_INFO_BUFFER(info);
    size = gst_buffer_get_size(first);
  } else {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    size = gst_buffer_list_calculate_size(list);
    if (gst_buffer_list_length(list) > 0) first = gst_buffer_list_get(list, 0);
  }
  // RTP and RTCP start with a byte from 128 to 191, DTLS with one from 20 to 63.
  guint8 lead = 0;
  // Looks at one byte of the first buffer, and only until media has been seen once. A plain RTP
  // header starts with 128 and passes; a DTLS handshake record starts with 22 and does not, so the
  // handshake alone does not arm the silence check.
  if (!shared->mediaSeen && first && gst_buffer_extract(first, 0, &lead, 1) == 1 && lead >= 128 && lead <= 191) {
    shared->mediaSeen = true;
  }
  shared->bytesReceived += size;
  shared->lastReceivedMs = shared->clock.elapsed();
  return GST_PAD_PROBE_OK;
}

// --- Transceivers and sending -------------------------------------------------------------

GstPeerConnection::Slot& GstPeerConnection::_slot(int transceiver) {
  // Slot numbers come from callers, so a wrong one throws here instead of reading outside the
  // list.
  if (transceiver < 0 || transceiver >= static_cast<int>(_slots.size())) {
    throw WebRtcError(QStringLiteral("transceptor %1 inexistente").arg(transceiver));
  }
  return _slots[static_cast<std::size_t>(transceiver)];
}

const GstPeerConnection::Slot& GstPeerConnection::_slot(int transceiver) const {
  // Shares the range check; the cast does no harm, as the other overload changes nothing and the
  // result is const again.
  return const_cast<GstPeerConnection*>(this)->_slot(transceiver);
}

// The number returned is the slot's place in the list, the same one that remoteTrack reports. With
// two slots present, the new one asks for pad sink_2 and gets number 2.
int GstPeerConnection::addTransceiver(MediaKind kind) {
  if (_closed) throw WebRtcError(QStringLiteral("conexão fechada"));
  _addSlot(kind, static_cast<int>(_slots.size()));
  return static_cast<int>(_slots.size()) - 1;
}

// In webrtcbin the pad comes first: requesting sink_N yields a pad tied to the transceiver for
// media section N, which is then read from it. The slot owns a reference to both; close() passes
// the pad to the retirement and drops the transceiver.
void GstPeerConnection::_addSlot(MediaKind kind, int padSerial) {
  Slot slot;
  slot.kind = kind;
  // One number for two places: the codec caps, from which it is announced, and the payloader made
  // in _wire, which stamps it on the packets. They must agree, or the receiver could not tell
  // whose packets these are.
  slot.ssrc = QRandomGenerator::global()->generate();
  const QByteArray padName = QStringLiteral("sink_%1").arg(padSerial).toUtf8();
  slot.sinkPad = gst_element_request_pad_simple(_webrtc, padName.constData());
  if (!slot.sinkPad) throw WebRtcError(QStringLiteral("sem entrada para um novo transceptor"));
  g_object_get(slot.sinkPad, "transceiver", &slot.transceiver, nullptr);
  if (!slot.transceiver) throw WebRtcError(QStringLiteral("sem transceptor para a nova entrada"));
  g_object_set(slot.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  // Puts the SSRC in place from the start; setCodecPreferences later replaces the caps as a whole
  // and writes the same number again.
  setCodecCaps(slot.transceiver, kind, {}, slot.ssrc);
  _slots.push_back(std::move(slot));
}

// An offer may bring media sections this side has no transceiver for (the first offer, or a
// renegotiation that adds one). Each gets a send-and-receive transceiver before the answer is
// made, so that the answer matches it to that section.
void GstPeerConnection::_adoptTransceivers() {
  const QList<MediaSection> sections = mediaSections(_descriptionText("remote-description"));
  for (int i = 0; i < sections.size(); ++i) {
    bool known = false;
    for (const Slot& slot : _slots) {
      // A transceiver not yet tied to a section reports no valid index. The largest guint becomes
      // -1 in the cast, which equals no i, so such a slot does not count as known.
      guint mline = G_MAXUINT;
      g_object_get(slot.transceiver, "mlineindex", &mline, nullptr);
      known = known || static_cast<int>(mline) == i;
    }
    if (known) continue;
    const MediaKind kind = sections[i].media == QLatin1String("video") ? MediaKind::video : MediaKind::audio;
    // The pad is named after the section, while the slot's number is the next place in the list;
    // the two can differ.
    _addSlot(kind, i);
  }
}

QList<TransceiverInfo> GstPeerConnection::transceivers() const {
  QList<TransceiverInfo> result;
  for (std::size_t i = 0; i < _slots.size(); ++i) {
    gchar* raw = nullptr;
    g_object_get(_slots[i].transceiver, "mid", &raw, nullptr);
    // The mid is null until a negotiation assigns one, and then comes out as an empty string.
    const TextPtr mid(raw);
    result.append({static_cast<int>(i), QString::fromUtf8(mid.get()), _slots[i].kind});
  }
  return result;
}

void GstPeerConnection::setDirection(int transceiver, TransceiverDirection direction) {
  // Changes only what the next description offers. Sending follows "current-direction", which
  // _onNegotiated reads once the exchange is complete.
  g_object_set(_slot(transceiver).transceiver, "direction", gstDirection(direction), nullptr);
}

void GstPeerConnection::setCodecPreferences(int transceiver, QList<CodecCapability> codecs) {
  Slot& slot = _slot(transceiver);
  // The whole caps value is replaced, so the slot's SSRC has to be passed again.
  setCodecCaps(slot.transceiver, slot.kind, codecs, slot.ssrc);
}

// Swaps what a slot sends without a new negotiation: codec, payload type, SSRC and payloader stay,
// only the encoder branch changes. A null track passes both checks and stops the sending.
void GstPeerConnection::setTrack(int transceiver, std::shared_ptr<MediaTrack> track) {
  Slot& slot = _slot(transceiver);
  auto local = std::dynamic_pointer_cast<GstLocalTrack>(track);
  if (track && !local) throw WebRtcError(QStringLiteral("só faixas locais podem ser enviadas"));
  if (local && local->kind() != slot.kind) throw WebRtcError(QStringLiteral("faixa de tipo errado"));
  // Assigned after the checks, so a refused track leaves the slot as it was.
  slot.track = std::move(local);
  _wire(slot);
}

std::shared_ptr<MediaTrack> GstPeerConnection::track(int transceiver) const { return _slot(transceiver).track; }

void GstPeerConnection::setSendParameters(int transceiver, SendParameters parameters) {
  Slot& slot = _slot(transceiver);
  // The parameters are part of the encoder's key, so a change moves the slot to another branch;
  // _wire leaves it alone if the key comes out equal.
  slot.parameters = parameters;
  _wire(slot);
}

SendParameters GstPeerConnection::sendParameters(int transceiver) const { return _slot(transceiver).parameters; }

QString GstPeerConnection::sendingCodecForTesting(int transceiver) const {
  const Slot& slot = _slot(transceiver);
  // Names a codec only while the slot hangs on an encoder; a negotiated codec with no track
  // attached gives an empty text.
  return slot.branch && slot.codec ? QLatin1String(slot.codec->encodingName) : QString();
}

// Brings a slot in line with its fields and can be called at any time: after a new track, new
// parameters, a negotiation or the certificate check. Sending needs all of them, in whatever order
// they come, and the last one to arrive does the wiring.
void GstPeerConnection::_wire(Slot& slot) {
  if (_closed) return;
  // Whoever completed the handshake holds the media keys: until it proved to be the peer that
  // signed the description, it gets nothing.
  if (!slot.codec || !slot.track || slot.track->stopped() || !_shared->verified->load()) {
    _unwire(slot, /*keepChain=*/true);
    return;
  }
  EncoderKey key{slot.codec, slot.parameters};
  if (slot.kind == MediaKind::audio) {
    // These settings mean nothing for sound but would still make keys differ: two links asking for
    // 15 and 30 frames per second would get two audio encoders for the same speech. Cleared, their
    // keys are equal and they share one.
    key.parameters.maxFramerate.reset();
    key.parameters.scaleResolutionDownBy.reset();
    key.parameters.degradation.reset();
  }
  // Same track and same key: the stream goes on without a break.
  if (slot.branch && slot.wiredTrack == slot.track && slot.branch->key == key) return;
  _unwire(slot, /*keepChain=*/true);
  // Made once for a codec and payload type and kept while tracks and encoders come and go, so the
  // receiver sees one RTP stream with the same SSRC and running sequence numbers.
  if (!slot.payloader) {
    slot.payloader = makeElement(slot.codec->payloader);
    g_object_set(slot.payloader, "pt", static_cast<guint>(slot.payloadType), "ssrc", slot.ssrc, nullptr);
    gst_bin_add(_pipeline->bin(), slot.payloader);
    // Video gets a leaky queue of its own, so that one link slow to take large frames does not
    // hold up the others. Speech packets are small and a link's send never blocks: they are
    // packed on the encoder's thread, without one more thread to wake per link and packet.
    if (slot.kind == MediaKind::video) {
      slot.queue = makeElement("queue");
      // Leaky 2 drops the oldest buffers when the queue is full. A link more than 200000000 ns, or
      // 200 ms, behind loses old frames instead of blocking the tee that feeds the others.
      g_object_set(slot.queue, "leaky", 2, "max-size-time", G_GUINT64_CONSTANT(200000000), nullptr);
      gst_bin_add(_pipeline->bin(), slot.queue);
      gst_element_link(slot.queue, slot.payloader);
    }
    GstPad* paySrc = gst_element_get_static_pad(slot.payloader, "src");
    if (gst_pad_link(paySrc, slot.sinkPad) != GST_PAD_LINK_OK) {
      qDebug().noquote() << "[Chamada] Envio: o empacotador RTP não se liga à conexão";
    }
    gst_object_unref(paySrc);
    const CallPipeline::Changing changing(*_pipeline);
    // Downstream first: the payloader runs before the queue can push anything into it.
    gst_element_sync_state_with_parent(slot.payloader);
    if (slot.queue) gst_element_sync_state_with_parent(slot.queue);
  }
  try {
    slot.branch = slot.track->acquireEncoder(key);
  } catch (const WebRtcError& error) {
    qDebug().noquote() << "[Chamada] Codificador:" << error.what();
    // The branch stays null and the payloader waits unused; the next call of _wire for this slot
    // tries again.
    return;
  }
  // Remembered apart from the track, which setTrack may replace while the branch still belongs to
  // this one.
  slot.wiredTrack = slot.track;
  // Linked last, when everything downstream is running, because the shared encoder may already be
  // producing. The slot owns this pad until _unwire gives it back to the tee.
  slot.branchPad = gst_element_request_pad_simple(slot.branch->tee, "src_%u");
  GstPad* headSink = gst_element_get_static_pad(slot.queue ? slot.queue : slot.payloader, "sink");
  gst_pad_link(slot.branchPad, headSink);
  gst_object_unref(headSink);
}

// Undoes _wire in reverse. With keepChain the payloader stays for the next branch; without it the
// payloader goes too, as it must when the codec or payload type it was made for no longer holds.
void GstPeerConnection::_unwire(Slot& slot, bool keepChain) {
  if (slot.branch) {
    GstPad* headSink = gst_element_get_static_pad(slot.queue ? slot.queue : slot.payloader, "sink");
    gst_pad_unlink(slot.branchPad, headSink);
    gst_object_unref(headSink);
    // Giving the pad back to the tee and dropping the reference are two separate duties for a
    // requested pad.
    gst_element_release_request_pad(slot.branch->tee, slot.branchPad);
    gst_object_unref(slot.branchPad);
    slot.branchPad = nullptr;
    // Goes back to the track that made the branch, not to the slot's present one, and only after
    // the tee's pad has been returned, since the tee belongs to the branch.
    slot.wiredTrack->releaseEncoder(slot.branch);
    slot.branch = nullptr;
    slot.wiredTrack.reset();
  }
  if (!keepChain && slot.payloader) {
    GstPad* paySrc = gst_element_get_static_pad(slot.payloader, "src");
    // The sink pad itself stays requested, ready for the next payloader.
    gst_pad_unlink(paySrc, slot.sinkPad);
    gst_object_unref(paySrc);
    removeElements(_pipeline->bin(), {slot.queue, slot.payloader});
    slot.queue = nullptr;
    slot.payloader = nullptr;
  }
}

// Runs after each description that was applied, but acts only when the offer and answer are both
// in place. It takes each slot's codec from the answer and rewires the slots it changed.
void GstPeerConnection::_onNegotiated() {
  if (signalingState() != SignalingState::stable) return;
  GstWebRTCSessionDescription* rawLocal = nullptr;
  GstWebRTCSessionDescription* rawRemote = nullptr;
  g_object_get(_webrtc, "current-local-description", &rawLocal, "current-remote-description", &rawRemote, nullptr);
  const DescriptionPtr local(rawLocal);
  const DescriptionPtr remote(rawRemote);
  // The answer holds what both sides agreed on, and either side may have written it. If the local
  // description is not one, the remote is used.
  const DescriptionPtr& answer = local && local->type == GST_WEBRTC_SDP_TYPE_ANSWER ? local : remote;
  const QList<MediaSection> sections = mediaSections(textOf(answer.get()));
  for (Slot& slot : _slots) {
    guint mline = 0;
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(slot.transceiver, "mlineindex", &mline, "current-direction", &direction, nullptr);
    // These values stand for a slot that may not send: no codec makes _wire take it off its
    // encoder. A codec name that codecByName does not know ends the same way.
    const CodecSpec* codec = nullptr;
    int payloadType = -1;
    const bool sends = direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV ||
                       direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    if (sends && static_cast<int>(mline) < sections.size()) {
      codec = codecByName(sections[static_cast<int>(mline)].encodingName);
      payloadType = sections[static_cast<int>(mline)].payloadType;
    }
    // The payloader got its payload type when it was made, so a move from 96 to 98 rebuilds it
    // even for the same codec. A renegotiation that changes nothing here leaves the stream
    // running.
    if (codec != slot.codec || payloadType != slot.payloadType) {
      _unwire(slot, /*keepChain=*/false);
      slot.codec = codec;
      slot.payloadType = payloadType;
    }
    _wire(slot);
  }
}

// --- Negotiation --------------------------------------------------------------------------

QString GstPeerConnection::_descriptionText(const char* property) const {
  // The property hands over a description of our own to free; before one was set it is null, and
  // the text comes out empty.
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(_webrtc, property, &raw, nullptr);
  const DescriptionPtr description(raw);
  return textOf(description.get());
}

// Common to offer and answer. It only writes the description; the caller still has to pass it to
// setLocalDescription. The frame keeps the bare pointer `action` across the wait, so it must be a
// literal, as it is in both callers.
QCoro::Task<SessionDescription> GstPeerConnection::_create(const char* action) {
  if (_closed) throw WebRtcError(QStringLiteral("conexão fechada"));
  // Held in this frame, so that it goes with it however the wait ends.
  const std::shared_ptr<GstElement> webrtc = adoptRef(GST_ELEMENT(gst_object_ref(_webrtc)));
  const bool offer = QLatin1String(action) == QLatin1String("create-offer");
  // Made before the wait: a temporary of the awaited expression that owns something is
  // destroyed twice by this compiler.
  QCoro::Task<StructurePtr> replying = awaitPromise([webrtc, action](GstPromise* promise) {
    g_signal_emit_by_name(webrtc.get(), action, nullptr, promise);
  });
  const StructurePtr reply = co_await std::move(replying);
  GstWebRTCSessionDescription* raw = nullptr;
  // The reply carries the description in a field named after its kind. If the field is missing,
  // raw stays null and the check below throws.
  gst_structure_get(reply.get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  const DescriptionPtr description(raw);
  if (!description) throw WebRtcError(QStringLiteral("nenhuma descrição foi criada"));
  co_return SessionDescription{offer ? SdpType::offer : SdpType::answer, textOf(description.get())};
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer(OfferOptions options) {
  // Refused with an error, so a caller does not take an ordinary offer for a restart.
  if (options.iceRestart) throw WebRtcError(QStringLiteral("reinício de ICE não suportado"));
  co_return co_await _create("create-offer");
}

QCoro::Task<SessionDescription> GstPeerConnection::createAnswer() { co_return co_await _create("create-answer"); }

// Common to both setters: checks and parses the text, waits for webrtcbin to take it, then adopts
// new sections and updates the slots. A text refused before the wait leaves the connection as it
// was.
QCoro::Task<void> GstPeerConnection::_apply(const char* action, SessionDescription description) {
  if (_closed) throw WebRtcError(QStringLiteral("conexão fechada"));
  // Each media section of a remote description becomes a transceiver here and in webrtcbin,
  // at a cost that grows with their number: a peer gets the four slots of a call and a little room.
  if (QLatin1String(action) == QLatin1String("set-remote-description") &&
      mediaSections(description.sdp).size() > kMaxRemoteMediaSections) {
    throw WebRtcError(QStringLiteral("descrição com seções de mídia demais"));
  }
  GstSDPMessage* rawMessage = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &rawMessage);
  // Held from the start: a text that fails to parse still leaves the message made for it.
  SdpMessagePtr message(rawMessage);
  if (parsed != GST_SDP_OK) throw WebRtcError(QStringLiteral("descrição de sessão malformada"));
  // Both held in this frame, so that they go with it however the wait ends. The description
  // takes the message over.
  const std::shared_ptr<GstWebRTCSessionDescription> gstDescription(
      gst_webrtc_session_description_new(
          description.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
          message.release()),
      gst_webrtc_session_description_free);
  const std::shared_ptr<GstElement> webrtc = adoptRef(GST_ELEMENT(gst_object_ref(_webrtc)));
  const QPointer<GstPeerConnection> alive(this);
  // Made before the wait, as in _create.
  QCoro::Task<StructurePtr> applying = awaitPromise([webrtc, action, gstDescription](GstPromise* promise) {
    g_signal_emit_by_name(webrtc.get(), action, gstDescription.get(), promise);
  });
  co_await std::move(applying);
  // The event loop ran during the wait, so the connection may have been closed or deleted. The
  // pointer is asked first, because _closed is itself a member.
  if (!alive || _closed) co_return;
  if (QLatin1String(action) == QLatin1String("set-remote-description")) {
    {
      // _checkCertificate takes the expected fingerprint from this text, so it is stored only once
      // webrtcbin has accepted the description.
      const std::lock_guard lock(_shared->mutex);
      _shared->lastRemoteSdp = description.sdp;
    }
    // Only an offer can bring sections unknown to this side. They must have their slots before the
    // caller goes on to createAnswer.
    if (description.type == SdpType::offer) _adoptTransceivers();
  }
  _onNegotiated();
}

QCoro::Task<void> GstPeerConnection::setLocalDescription(SessionDescription description) {
  co_await _apply("set-local-description", std::move(description));
}

QCoro::Task<void> GstPeerConnection::setRemoteDescription(SessionDescription description) {
  co_await _apply("set-remote-description", std::move(description));
}

QCoro::Task<void> GstPeerConnection::addIceCandidate(IceCandidate candidate) {
  if (_closed) throw WebRtcError(QStringLiteral("conexão fechada"));
  if (candidate.candidate.isEmpty()) co_return;
  // A given index wins; the mid is used only without one. With mids "0" and "1" in the remote
  // description, a candidate for "1" gets index 1.
  int mline = candidate.sdpMLineIndex.value_or(-1);
  if (mline < 0 && candidate.sdpMid) {
    const QList<MediaSection> sections = mediaSections(_descriptionText("remote-description"));
    for (int i = 0; i < sections.size(); ++i) {
      if (sections[i].mid == *candidate.sdpMid) mline = i;
    }
  }
  // Also reached when a candidate with a mid alone arrives before the remote description that
  // would explain it.
  if (mline < 0) throw WebRtcError(QStringLiteral("candidato para mídia desconhecida"));
  g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(mline),
                        candidate.candidate.toUtf8().constData());
  co_return;
}

// Asked from webrtcbin on each call rather than kept here; _onNegotiated relies on it being
// current right after a description was applied.
SignalingState GstPeerConnection::signalingState() const {
  GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
  g_object_get(_webrtc, "signaling-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::haveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::haveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::haveLocalAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::haveRemoteAnswer;
  }
  return SignalingState::stable;
}

std::optional<QString> GstPeerConnection::remoteDescription() const {
  const QString text = _descriptionText("remote-description");
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// --- State, verification, statistics ------------------------------------------------------

void GstPeerConnection::_checkCertificate() {
  // Once there is a verdict, later calls end here. Without a slot there is no transport to ask,
  // and the next state update tries again.
  if (_shared->verified->load() || _certificateFailed || _slots.empty()) return;
  GstWebRTCRTPReceiver* receiver = nullptr;
  g_object_get(_slots.front().transceiver, "receiver", &receiver, nullptr);
  if (!receiver) return;
  GObject* rawTransport = nullptr;
  g_object_get(receiver, "transport", &rawTransport, nullptr);
  gst_object_unref(receiver);
  const GObjectPtr<GObject> transport(rawTransport);
  if (!transport) return;
  gchar* rawPem = nullptr;
  g_object_get(transport.get(), "remote-certificate", &rawPem, nullptr);
  const TextPtr pem(rawPem);
  if (!pem) return;  // the handshake has not finished
  const QByteArray der = derFromPem(QByteArray(pem.get()));
  QString expected;
  {
    const std::lock_guard lock(_shared->mutex);
    if (auto identity = SessionIdentity::of(_shared->lastRemoteSdp)) expected = identity->fingerprint;
  }
  // The expected text has the form "sha-256 AB:CD:...", so its first word selects the hash. If the
  // description yielded no identity, no hash is selected and the certificate is refused.
  const QString hashName = expected.section(QLatin1Char(' '), 0, 0);
  const auto actual = fingerprintOf(der, hashName);
  // Even empty data has a digest, so an unreadable certificate is ruled out before comparing.
  if (!der.isEmpty() && actual && *actual == expected) {
    *_shared->verified = true;
    // Slots negotiated before the handshake ended have been held back by _wire until now.
    for (Slot& slot : _slots) _wire(slot);
  } else {
    _certificateFailed = true;
    // Nothing is to be sent to this peer any more, so the payloaders go as well.
    for (Slot& slot : _slots) _unwire(slot, /*keepChain=*/false);
    qDebug().noquote() << "[Chamada] Certificado DTLS do par não confere com a descrição recebida: conexão recusada";
  }
}

void GstPeerConnection::_updateState() {
  // Starting from the last reported state, a raw value that no case names changes nothing.
  PeerConnectionState next = _reported;
  if (_closed) {
    next = PeerConnectionState::closed;
  } else if (_certificateFailed) {
    next = PeerConnectionState::failed;
  } else {
    switch (_raw) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: next = PeerConnectionState::created; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: next = PeerConnectionState::connecting; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: next = PeerConnectionState::disconnected; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: next = PeerConnectionState::failed; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: next = PeerConnectionState::closed; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: {
        _checkCertificate();
        if (_certificateFailed) {
          next = PeerConnectionState::failed;
        } else if (!_shared->verified->load()) {
          // webrtcbin is up but its transport shows no certificate yet. The outside still sees the
          // connection as being made, and the timer asks again.
          next = PeerConnectionState::connecting;
        } else if (!_shared->mediaSeen) {
          // Until the peer sends media or reports, silence proves nothing: two peers that send
          // nothing at all exchange no packets once the handshake is over.
          next = PeerConnectionState::connected;
        } else {
          // With a timeout of 5000, a last packet at 12000 and a clock at 17500, the silence is
          // 5500 and the state becomes disconnected. It is no final state: the next packet renews
          // the stamp and the following update reports connected again.
          const qint64 silentFor = _shared->clock.elapsed() - _shared->lastReceivedMs.load();
          next = silentFor > _pipeline->options().silenceTimeout.count()
                     ? PeerConnectionState::disconnected
                     : PeerConnectionState::connected;
        }
        break;
      }
    }
  }
  if (next == _reported) return;
  // Stored before the signal, so a handler that leads back here does not announce the same state
  // twice.
  _reported = next;
  emit connectionStateChanged(next);
}

QCoro::Task<ConnectionStats> GstPeerConnection::stats() {
  ConnectionStats result;
  result.bytesReceived = _shared->bytesReceived.load();
  {
    // onPadAdded appends to this list from a GStreamer thread.
    const std::lock_guard lock(_shared->mutex);
    for (const auto& track : _shared->remoteTracks) {
      if (track->kind() != MediaKind::audio) continue;
      result.inboundAudioLevel = track->meter().level();
      result.inboundDominantHz = track->meter().dominantFrequency();
      // The first audio track received stands for the peer, as the first audio slot with a track
      // stands for this side below.
      break;
    }
  }
  for (const Slot& slot : _slots) {
    if (slot.kind == MediaKind::audio && slot.track) {
      result.localAudioLevel = slot.track->level();
      break;
    }
  }
  if (_agent) {
    // libnice numbers streams from 1, and component 1 carries the media. The first stream with a
    // selected pair is enough, since the bundle shares one transport. Before a pair is chosen the
    // fields keep their defaults.
    for (guint stream = 1; stream <= 16; ++stream) {
      NiceCandidate* local = nullptr;
      NiceCandidate* remote = nullptr;
      if (!nice_agent_get_selected_pair(NICE_AGENT(_agent.get()), stream, 1, &local, &remote)) continue;
      switch (local->type) {
        case NICE_CANDIDATE_TYPE_HOST: result.localCandidateType = QStringLiteral("host"); break;
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: result.localCandidateType = QStringLiteral("srflx"); break;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: result.localCandidateType = QStringLiteral("prflx"); break;
        case NICE_CANDIDATE_TYPE_RELAYED: result.localCandidateType = QStringLiteral("relay"); break;
      }
      result.viaRelay = local->type == NICE_CANDIDATE_TYPE_RELAYED;
      break;
    }
  }
  co_return result;
}

void GstPeerConnection::close() {
  if (_closed) return;
  // Set first, so that _wire, posted functions and coroutines that resume later find the
  // connection closed and leave it alone.
  _closed = true;
  _watch.stop();
  // Functions already queued for the UI thread are dropped from here on, so none of them uses the
  // owner pointer afterwards.
  _shared->poster.detach();
  // The slots leave their encoders first, so links that share them never see this one stop.
  for (Slot& slot : _slots) _unwire(slot, /*keepChain=*/true);
  // Handlers are found by function, since their data differs for each. Disconnecting also frees
  // the shared_ptr each one owns.
  g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(onIceCandidate), nullptr);
  g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(onConnectionState), nullptr);
  g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(onPadAdded), nullptr);
  g_signal_handlers_disconnect_matched(_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(onDeepElementAdded), nullptr);
  {
    std::vector<std::pair<GstPad*, gulong>> probes;
    {
      const std::lock_guard lock(_shared->mutex);
      _shared->closing = true;
      probes.swap(_shared->probes);
    }
    // A watch that is running finishes first; its reference to the state goes after it.
    for (auto& [pad, id] : probes) {
      gst_pad_remove_probe(pad, id);
      gst_object_unref(pad);
    }
  }
  // Stopping the webrtcbin joins its streaming threads (receiving, decrypting, the jitter
  // buffers), which a loaded machine holds for seconds: a worker does it, and the window goes on.
  // Senders go first, then the webrtcbin, then the decoders it fed.
  Retirement retirement;
  // The worker may outlast this connection, so it gets its own hold on the pipeline, and below a
  // reference to each element.
  retirement.pipeline = _pipeline;
  for (Slot& slot : _slots) {
    for (GstElement* e : {slot.queue, slot.payloader}) {
      if (e) retirement.elements.push_back(GST_ELEMENT(gst_object_ref(e)));
    }
    slot.queue = nullptr;
    slot.payloader = nullptr;
  }
  retirement.elements.push_back(GST_ELEMENT(gst_object_ref(_webrtc)));
  {
    std::vector<std::shared_ptr<GstRemoteTrack>> tracks;
    {
      const std::lock_guard lock(_shared->mutex);
      // Taken out under the lock and retired outside it, so the lock is held only for the swap.
      tracks.swap(_shared->remoteTracks);
    }
    for (const auto& track : tracks) track->retireInto(retirement);
  }
  // A stream that arrived while this ran was never handed out; once the webrtcbin stopped,
  // nothing adds one any more.
  retirement.afterStopped.push_back(std::shared_ptr<void>(nullptr, [shared = _shared](void*) {
    // This is the deleter of a shared_ptr that holds null; deleters run for null as well, so
    // dropping the entry from afterStopped is what calls it. The captured state keeps the list
    // alive until then.
    std::vector<std::shared_ptr<GstRemoteTrack>> late;
    {
      const std::lock_guard lock(shared->mutex);
      late.swap(shared->remoteTracks);
    }
    for (const auto& track : late) track->release();
  }));
  for (Slot& slot : _slots) {
    // A requested pad must go back to the element that made it, so it travels with a reference to
    // the webrtcbin. The slot's own reference to the pad passes to the retirement.
    if (slot.sinkPad) retirement.requestPads.emplace_back(GST_ELEMENT(gst_object_ref(_webrtc)), slot.sinkPad);
    slot.sinkPad = nullptr;
    if (slot.transceiver) gst_object_unref(slot.transceiver);
  }
  _slots.clear();
  _webrtc = nullptr;
  _agent.reset();
  // Comes last, when no member points to an element any more and the worker alone decides how long
  // they live.
  Teardown::retire(std::move(retirement));
  // Set directly, without connectionStateChanged: a close from this side is not announced to its
  // own caller.
  _reported = PeerConnectionState::closed;
}

}  // namespace brindamel::webrtc::gst
