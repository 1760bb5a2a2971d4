/*
 * Runs a Double Ratchet session whose state travels as a JSON snapshot. The JSON entry points at
 * the end read the snapshot into a RatchetState, encrypt or decrypt one message, and return the
 * changed state with the result. A cursor parses the snapshot in one pass, straight into the
 * state. Message keys come from hashing a chain key forward, and a new peer ratchet key mixes
 * fresh X25519 output into the root key to open new chains. The caller has to carry the returned
 * state into the next call, since the keys move on with each message.
 */
#include "ratchet.h"

#include <charconv>
#include <cstring>
#include <set>
#include <vector>

#include "brindamel_labels.h"
#include "encoding.h"
#include "errors.h"
#include "primitives.h"
#include "random.h"
#include "strict_json.h"

namespace brindamel::crypto {
namespace {

constexpr const char* kBadSnapshot = "JSON inválido: esperado struct RatchetStateSnapshot";
constexpr const char* kBadSkippedKey = "JSON inválido: esperado struct SkippedMessageKey";
// Also the stopping point of both counters: encryption refuses when ns holds it and decryption
// when nr does, so neither increment can wrap to 0.
constexpr std::uint64_t kMaxCounter = 0xFFFFFFFFu;
// RFC 8439's bound on one ChaCha20-Poly1305 plaintext.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// ---------------------------------------------------------------------------------------------
// A strict JSON cursor just big enough for the snapshot. Every call decodes a state, so a general
// DOM parse would dominate the cost of a message on the current chain; this reads the known
// fields straight into the state and validates anything else it must skip.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  [[noreturn]] void fail() const { throw Failure("JSON inválido"); }

  // Next non-whitespace byte without consuming it; '\0' at the end of the text.
  char peek() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return '\0';
  }
  // Leading whitespace is passed over even when the byte does not match, so after a false result
  // pos_ sits on the next token.
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void expect(char c) {
    if (!consume(c)) fail();
  }
  bool consume_null() {
    // An 'n' commits to null: any other word that starts with it throws instead of returning
    // false.
    if (peek() != 'n') return false;
    literal("null");
    return true;
  }
  void finish() {
    // peek gives '\0' for a NUL byte in the text as well as for the end, and the position tells
    // the two apart.
    if (peek() != '\0' || pos_ != text_.size()) fail();
  }

  // A string token, decoded. The view points into the text when it holds no escape, else into
  // scratch; it stays valid until the next call that uses the same scratch.
  std::string_view string(std::string& scratch) {
    expect('"');
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return text_.substr(start, pos_ - 1 - start);
      }
      if (c == '\\') {
        // The part before the first backslash is copied as it stands, and escaped_tail appends the
        // decoded rest to it.
        scratch.assign(text_.substr(start, pos_ - start));
        return escaped_tail(scratch);
      }
      if (c < 0x20) fail();
      ++pos_;
    }
    fail();
  }

  // A plain integer 0..max: no fraction, no exponent, not negative ("-0" is zero).
  std::uint64_t uint(std::uint64_t max) {
    // consume skips whitespace before the sign, but a digit must follow the sign directly, so "-
    // 5" is refused.
    const bool negative = consume('-');
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail();
    std::uint64_t value = 0;
    bool too_big = false;
    // A leading zero ends the number. "012" yields 0 and leaves "12", which the caller's next
    // expected comma or bracket rejects.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
        // Holding value at max keeps the multiplication from overflowing however many digits
        // follow. With max 255, "300" goes 3, 30, 300, is cut to 255, and too_big remembers the
        // excess.
        if (value > max) {
          too_big = true;
          value = max;
        }
        ++pos_;
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      fail();
    if (too_big || (negative && value != 0)) fail();
    return value;
  }

  // An array of exactly out.size() integers 0..255.
  void bytes(std::uint8_t* out, std::size_t size) {
    expect('[');
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) expect(',');
      out[i] = static_cast<std::uint8_t>(uint(255));
    }
    expect(']');
  }

  // Validates and passes over one JSON value of any kind, refusing a repeated key in any object
  // inside it. Iterative, so deep nesting costs heap, not stack.
  void skip_value() {
    struct Frame {
      bool object;
      std::set<std::string> keys;
    };
    // Holds one frame for each container still open. Keys are kept per frame, so a nested object
    // may reuse a name from the object around it.
    std::vector<Frame> stack;
    std::string scratch;
    for (;;) {
      // A value starts here; an opened container that is not empty loops back for its first
      // element, anything else falls through to the code after a value.
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        const bool object = c == '{';
        // An empty container is closed here and treated as a finished value. For a non-empty
        // object the first key and its colon are read now, so the outer loop always resumes at a
        // value.
        if (!consume(object ? '}' : ']')) {
          stack.push_back(Frame{object, {}});
          if (object) object_key(stack.back().keys, scratch);
          continue;
        }
      } else if (c == '"') {
        string(scratch);
      } else if (c == 't') {
        literal("true");
      } else if (c == 'f') {
        literal("false");
      } else if (c == 'n') {
        literal("null");
      } else if (c == '-' || is_digit(c)) {
        number();
      } else {
        fail();
      }
      // After a value: close containers or move on to the next element.
      for (;;) {
        // With no container left open, the value just read was the outermost one and the skip is
        // complete.
        if (stack.empty()) return;
        Frame& top = stack.back();
        // After a comma another value is required, so "[1,]" fails when the outer loop meets the
        // bracket.
        if (consume(',')) {
          if (top.object) object_key(top.keys, scratch);
          break;
        }
        expect(top.object ? '}' : ']');
        stack.pop_back();
      }
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void literal(std::string_view word) {
    // Called for its side effect of skipping whitespace, so that the comparison starts at the word
    // itself.
    peek();
    if (text_.substr(pos_, word.size()) != word) fail();
    pos_ += word.size();
  }

  void object_key(std::set<std::string>& keys, std::string& scratch) {
    if (!keys.emplace(string(scratch)).second) fail();
    expect(':');
  }

  // Full JSON number grammar, value unused.
  void number() {
    peek();
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail();
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail();
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail();
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
  }

  unsigned hex4() {
    // pos_ never passes the end of the text, so the subtraction cannot wrap below zero.
    if (text_.size() - pos_ < 4) fail();
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail();
    }
    return v;
  }

  // Decodes the rest of a string from the first backslash; pos_ is at that backslash.
  std::string_view escaped_tail(std::string& out) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) fail();
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) fail();
      switch (text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // A low surrogate is valid only as the second half of a pair, which the branch below
          // reads together with its high half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail();  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') fail();
            pos_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail();
      }
    }
    fail();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Snapshot reader.

std::uint32_t read_counter(JsonCursor& in) {
  return static_cast<std::uint32_t>(in.uint(kMaxCounter));
}

void read_nullable(JsonCursor& in, std::optional<Key32>& out) {
  if (in.consume_null()) return;
  // The optional is filled before parsing so that the bytes land directly in it, with no temporary
  // copy of the key. A null leaves it as it was.
  out.emplace();
  in.bytes(out->data(), 32);
}

void read_nullable(JsonCursor& in, std::optional<Array32>& out) {
  if (in.consume_null()) return;
  out.emplace();
  in.bytes(out->data(), 32);
}

void read_skipped_key(JsonCursor& in, std::deque<SkippedMessageKey>& list) {
  // The entry joins the list before it is parsed. A failure therefore leaves a partial entry
  // behind, which is harmless to read_snapshot because its state is dropped when the exception
  // leaves.
  SkippedMessageKey& entry = list.emplace_back();
  if (in.consume('[')) {
    in.bytes(entry.dh_pub.data(), 32);
    in.expect(',');
    entry.sequence_number = read_counter(in);
    in.expect(',');
    in.bytes(entry.key.data(), 32);
    in.expect(']');
    return;
  }
  in.expect('{');
  // One bit per field: testing the bit before setting it catches a repeat, and comparing the full
  // set at the end catches an omission.
  enum : unsigned { kDhPub = 1, kSequence = 2, kKey = 4 };
  unsigned seen = 0;
  std::set<std::string> unknown;
  std::string scratch;
  if (!in.consume('}')) {
    do {
      const std::string_view key = in.string(scratch);
      in.expect(':');
      unsigned field = 0;
      if (key == "dh_pub") field = kDhPub;
      else if (key == "sequence_number") field = kSequence;
      else if (key == "key") field = kKey;
      if (field == 0) {
        if (!unknown.emplace(key).second) in.fail();
        in.skip_value();
        // In a do-while, continue jumps to the condition, so the comma after the skipped value is
        // still consumed.
        continue;
      }
      if (seen & field) in.fail();
      seen |= field;
      if (field == kDhPub) in.bytes(entry.dh_pub.data(), 32);
      else if (field == kSequence) entry.sequence_number = read_counter(in);
      else in.bytes(entry.key.data(), 32);
    } while (in.consume(','));
    in.expect('}');
  }
  if (seen != (kDhPub | kSequence | kKey)) throw Failure(kBadSkippedKey);
}

void read_skipped_keys(JsonCursor& in, std::deque<SkippedMessageKey>& list) {
  in.expect('[');
  if (in.consume(']')) return;
  do {
    read_skipped_key(in, list);
  } while (in.consume(','));
  in.expect(']');
}

// The positional form: the nine values in field order; the two trailing optional ones may be
// left out.
void read_state_array(JsonCursor& in, RatchetState& s) {
  in.expect('[');
  in.bytes(s.dhs.data(), 32);
  in.expect(',');
  read_nullable(in, s.dhr);
  in.expect(',');
  in.bytes(s.rk.data(), 32);
  in.expect(',');
  read_nullable(in, s.cks);
  in.expect(',');
  read_nullable(in, s.ckr);
  in.expect(',');
  s.ns = read_counter(in);
  in.expect(',');
  s.nr = read_counter(in);
  // The last two values are optional in order: pn may come without the skipped keys, but the
  // skipped keys cannot come without pn.
  if (in.consume(',')) {
    s.pn = read_counter(in);
    if (in.consume(',')) read_skipped_keys(in, s.skipped_keys);
  }
  in.expect(']');
}

void read_state_object(JsonCursor& in, RatchetState& s) {
  enum : unsigned {
    kDhs = 1 << 0, kDhr = 1 << 1, kRk = 1 << 2, kCks = 1 << 3, kCkr = 1 << 4,
    kNs = 1 << 5, kNr = 1 << 6, kPn = 1 << 7, kSkipped = 1 << 8,
  };
  static constexpr std::pair<std::string_view, unsigned> kFields[] = {
      {"dhs_bytes", kDhs}, {"dhr_bytes", kDhr}, {"rk", kRk},  {"cks", kCks},
      {"ckr", kCkr},       {"ns", kNs},         {"nr", kNr},  {"pn", kPn},
      {"skipped_keys", kSkipped},
  };
  in.expect('{');
  unsigned seen = 0;
  std::set<std::string> unknown;
  std::string scratch;
  if (!in.consume('}')) {
    do {
      const std::string_view key = in.string(scratch);
      in.expect(':');
      unsigned field = 0;
      // The names are distinct, so at most one bit is picked, and 0 is left to mean an unknown
      // key.
      for (const auto& [name, bit] : kFields)
        if (key == name) field = bit;
      if (field == 0) {
        if (!unknown.emplace(key).second) in.fail();
        in.skip_value();
        continue;
      }
      if (seen & field) in.fail();
      seen |= field;
      switch (field) {
        case kDhs: in.bytes(s.dhs.data(), 32); break;
        case kDhr: read_nullable(in, s.dhr); break;
        case kRk: in.bytes(s.rk.data(), 32); break;
        case kCks: read_nullable(in, s.cks); break;
        case kCkr: read_nullable(in, s.ckr); break;
        case kNs: s.ns = read_counter(in); break;
        case kNr: s.nr = read_counter(in); break;
        case kPn: s.pn = read_counter(in); break;
        // Reached for kSkipped alone, since field is not 0 here and the other eight bits have
        // their own cases.
        default: read_skipped_keys(in, s.skipped_keys); break;
      }
    } while (in.consume(','));
    in.expect('}');
  }
  // The other five fields may be absent and then keep what a fresh RatchetState holds.
  constexpr unsigned kRequired = kDhs | kRk | kNs | kNr;
  if ((seen & kRequired) != kRequired) throw Failure(kBadSnapshot);
}

// ---------------------------------------------------------------------------------------------
// Snapshot writer.

void append_counter(std::string& out, std::uint32_t value) {
  // The largest value, 4294967295, has exactly ten digits. No terminator is needed because the
  // append takes a pointer range.
  char buf[10];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_nullable(std::string& out, const std::uint8_t* bytes) {
  if (bytes == nullptr) out += "null";
  else append_byte_array(out, std::span<const std::uint8_t>(bytes, 32));
}

// ---------------------------------------------------------------------------------------------
// Message steps.

void put_be32(std::uint8_t* p, std::uint32_t v) {
  // Most significant byte first, the order get_be32 expects: 258 becomes 00 00 01 02.
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The digest arrives by value so that this copy can be wiped once the key holds its bytes.
Key32 take_key(Array32 digest) {
  Key32 key;
  key.bytes = digest;
  wipe(digest.data(), digest.size());
  return key;
}

// Stores the keys of the current receiving chain's messages Nr..until-1 for later arrival.
void skip_message_keys(RatchetState& s, std::uint32_t until) {
  // Before the first message from the peer there is no receiving chain, hence nothing to store.
  if (!s.dhr) return;
  // Added in 64 bits so that a high nr cannot wrap the limit. The check comes before the loop, so
  // a message claiming a huge number costs no hashing and changes nothing.
  if (std::uint64_t{until} > std::uint64_t{s.nr} + kMaxSkip)
    throw Failure("Salto de sequência excede o limite de segurança");
  // With nr 5 and until 8, this stores the keys for 5, 6 and 7 and leaves nr at 8. When until is
  // not above nr it does nothing.
  while (s.nr < until) {
    if (!s.ckr) throw Failure("Canal de recepção não inicializado para pular chaves");
    ChainStep step = kdf_ck(*s.ckr);
    s.ckr = step.chain_key;
    // New entries go in at the back, so a full list gives up its oldest key, and the message that
    // needed it can no longer be opened.
    if (s.skipped_keys.size() >= kMaxSkippedKeys) s.skipped_keys.pop_front();
    SkippedMessageKey& entry = s.skipped_keys.emplace_back();
    entry.dh_pub = *s.dhr;
    entry.sequence_number = s.nr;
    entry.key = step.message_key;
    ++s.nr;
  }
}

// A new peer ratchet key: finish with the old receiving chain, open the new one, and start a new
// sending chain under a fresh ratchet secret.
void dh_ratchet_step(RatchetState& s, const Array32& their_public) {
  {
    // This agreement needs the current secret, the one whose public half the peer used, so it must
    // come before dhs is replaced below.
    const Key32 dh = x25519(s.dhs.data(), their_public.data());
    RootStep root = kdf_rk(s.rk, dh);
    s.rk = root.root_key;
    s.ckr = root.chain_key;
  }
  s.dhr = their_public;
  s.nr = 0;
  // Keeps the length of the sending chain being closed, which later headers carry to the peer. It
  // has to be read before ns is reset.
  s.pn = s.ns;
  random_bytes(s.dhs.data(), s.dhs.size());
  {
    const Key32 dh = x25519(s.dhs.data(), s.dhr->data());
    // Continues from the root key stored just above, so both agreements feed the root in sequence,
    // and the peer must mix them in the same order.
    RootStep root = kdf_rk(s.rk, dh);
    s.rk = root.root_key;
    s.cks = root.chain_key;
  }
  s.ns = 0;
}

void open_or_fail(const Key32& key, const std::uint8_t* nonce, ByteView sealed, std::string& out,
                  const char* reason) {
  // The last 16 bytes of sealed are the tag, so the plaintext is that much shorter. Callers must
  // pass at least 16 bytes or the size would wrap.
  out.assign(sealed.size() - 16, '\0');
  if (!chacha20poly1305_open(key.data(), nonce, {}, sealed,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure(reason);
}

// A plaintext must cross the C interface as a text: valid UTF-8 and no NUL, which JSON escaping
// would otherwise smuggle through as \u0000.
void check_plaintext(std::string_view text) {
  if (!is_utf8(text) || text.find('\0') != std::string_view::npos)
    throw Failure("texto decifrado inválido");
}

}  // namespace

// Hashes the chain key twice with different suffix bytes, giving the next chain key and this
// message's key. SHA-256 is one-way, so a message key does not reveal the chain, nor a later chain
// key an earlier one.
ChainStep kdf_ck(const Key32& chain_key) {
  static constexpr std::uint8_t kNextChain = 0x01;
  static constexpr std::uint8_t kMessage = 0x02;
  ChainStep step;
  step.chain_key = take_key(sha256({ByteView(chain_key.bytes), ByteView(&kNextChain, 1)}));
  step.message_key = take_key(sha256({ByteView(chain_key.bytes), ByteView(&kMessage, 1)}));
  return step;
}

RootStep kdf_rk(const Key32& root_key, const Key32& dh_output) {
  // One 64-byte expansion is cut in half: the first 32 bytes become the next root key and the last
  // 32 the new chain key.
  Secret<64> okm;
  hkdf_sha256(root_key.bytes, dh_output.bytes, as_bytes(labels::kRatchetRootInfo), okm.bytes);
  RootStep step;
  std::memcpy(step.root_key.data(), okm.data(), 32);
  std::memcpy(step.chain_key.data(), okm.data() + 32, 32);
  return step;
}

// The side that can send first: it knows the peer's ratchet key, so it opens a sending chain at
// once. It gains a receiving chain when the first reply brings a new ratchet key.
RatchetState ratchet_init_alice(const Key32& shared, const Array32& peer_ratchet_public) {
  RatchetState s;
  random_bytes(s.dhs.data(), s.dhs.size());
  s.dhr = peer_ratchet_public;
  const Key32 dh = x25519(s.dhs.data(), peer_ratchet_public.data());
  RootStep root = kdf_rk(shared, dh);
  s.rk = root.root_key;
  s.cks = root.chain_key;
  return s;
}

// The side that must receive first, as it has no sending chain yet. Its first incoming message
// triggers dh_ratchet_step, where this secret and the sender's public key give the same agreement
// that ratchet_init_alice computed, so the two chains match.
RatchetState ratchet_init_bob(const Key32& shared, const Key32& own_ratchet_secret) {
  RatchetState s;
  s.dhs = own_ratchet_secret;
  s.rk = shared;
  return s;
}

RatchetState read_snapshot(std::string_view json) {
  JsonCursor in(json);
  RatchetState s;
  // An opening bracket selects the positional form. Anything else goes to the object reader, which
  // rejects it unless it starts with a brace.
  if (in.peek() == '[') read_state_array(in, s);
  else read_state_object(in, s);
  in.finish();
  return s;
}

void write_snapshot(std::string& out, const RatchetState& s) {
  // An estimate to avoid regrowing the string. Nothing depends on its being exact.
  out.reserve(out.size() + 900 + s.skipped_keys.size() * 300);
  out += "{\"dhs_bytes\":";
  // Field names here must match those in kFields, since this output is the snapshot the next call
  // reads.
  append_byte_array(out, s.dhs.bytes);
  out += ",\"dhr_bytes\":";
  append_nullable(out, s.dhr ? s.dhr->data() : nullptr);
  out += ",\"rk\":";
  append_byte_array(out, s.rk.bytes);
  out += ",\"cks\":";
  append_nullable(out, s.cks ? s.cks->data() : nullptr);
  out += ",\"ckr\":";
  append_nullable(out, s.ckr ? s.ckr->data() : nullptr);
  out += ",\"ns\":";
  append_counter(out, s.ns);
  out += ",\"nr\":";
  append_counter(out, s.nr);
  out += ",\"pn\":";
  append_counter(out, s.pn);
  out += ",\"skipped_keys\":[";
  bool first = true;
  for (const SkippedMessageKey& entry : s.skipped_keys) {
    if (!first) out += ',';
    first = false;
    out += "{\"dh_pub\":";
    append_byte_array(out, entry.dh_pub);
    out += ",\"sequence_number\":";
    append_counter(out, entry.sequence_number);
    out += ",\"key\":";
    append_byte_array(out, entry.key.bytes);
    out += '}';
  }
  out += "]}";
}

std::string write_snapshot(const RatchetState& state) {
  std::string out;
  write_snapshot(out, state);
  return out;
}

// Advances the sending chain by one step and seals the text under the key that step yields. The
// state must be kept afterwards, or the next message would repeat this key and number.
std::string ratchet_encrypt(RatchetState& s, std::string_view plaintext) {
  if (!s.cks) throw Failure("Canal de envio não inicializado");
  if (plaintext.size() > kMaxPlaintext) throw Failure("Falha na cifra do Double Ratchet");
  // The counter travels as 32 bits; wrapping it would reuse message numbers.
  if (s.ns == kMaxCounter) throw Failure("Canal de envio esgotado");
  const ChainStep step = kdf_ck(*s.cks);
  s.cks = step.chain_key;

  // Layout: ratchet public key at 0, ns at 32, pn at 36, nonce at 40, then ciphertext and tag from
  // 52. ratchet_decrypt reads the same offsets.
  Bytes body(kRatchetMessageMinBody + plaintext.size());
  const Array32 ratchet_public = x25519_public(s.dhs.data());
  std::memcpy(body.data(), ratchet_public.data(), 32);
  put_be32(body.data() + 32, s.ns);
  put_be32(body.data() + 36, s.pn);
  std::uint8_t* nonce = body.data() + 40;
  random_bytes(nonce, 12);
  chacha20poly1305_seal(step.message_key.data(), nonce, {}, as_bytes(plaintext), body.data() + 52);
  // Raised after the header is written, so a chain opened by dh_ratchet_step numbers its first
  // message 0.
  ++s.ns;
  return compact_envelope(body);
}

// Tries the stored keys first, then moves to a new receiving chain if the ratchet key changed,
// then steps forward to message n. The state changes before the text is authenticated, so after a
// Failure the caller must discard s and keep its earlier snapshot.
std::string ratchet_decrypt(RatchetState& s, std::string_view message) {
  const Bytes body = read_compact_envelope(message, kRatchetMessageMinBody);
  Array32 their_public;
  std::memcpy(their_public.data(), body.data(), 32);
  const std::uint32_t n = get_be32(body.data() + 32);
  const std::uint32_t pn = get_be32(body.data() + 36);
  const std::uint8_t* nonce = body.data() + 40;
  const ByteView sealed(body.data() + 52, body.size() - 52);
  std::string plaintext;

  // This search has to come first: a late message from an earlier chain carries an old ratchet
  // key, which the check below would take for a new one.
  for (auto it = s.skipped_keys.begin(); it != s.skipped_keys.end(); ++it) {
    if (it->sequence_number != n || it->dh_pub != their_public) continue;
    // Copied out because erasing destroys the entry. Removing it makes the key good for one
    // message.
    const Key32 key = it->key;
    s.skipped_keys.erase(it);
    open_or_fail(key, nonce, sealed, plaintext, "Falha na decriptação com chave pulada");
    check_plaintext(plaintext);
    return plaintext;
  }

  if (!s.dhr || *s.dhr != their_public) {
    // pn says how many messages the peer sent on its previous chain. With nr 3 and pn 5, the keys
    // for 3 and 4 are stored now, because the ratchet step replaces the chain they come from.
    if (s.ckr && s.nr < pn) skip_message_keys(s, pn);
    dh_ratchet_step(s, their_public);
  }
  // The chain has already passed this number and no stored key matched, so its key is gone.
  if (n < s.nr) throw Failure("Mensagem antiga ou repetida já processada");
  // If message 2 arrives first on a new chain, the keys for 0 and 1 are stored and nr becomes 2.
  // The step below then derives the key for message 2 itself.
  if (n > s.nr) skip_message_keys(s, n);
  if (!s.ckr) throw Failure("Canal de recepção não inicializado");
  if (s.nr == kMaxCounter) throw Failure("Canal de recepção esgotado");
  const ChainStep step = kdf_ck(*s.ckr);
  s.ckr = step.chain_key;
  ++s.nr;
  open_or_fail(step.message_key, nonce, sealed, plaintext,
               "Falha na decriptação (chave incorreta ou payload adulterado)");
  check_plaintext(plaintext);
  return plaintext;
}

// Works on a private copy of the state, so a failure returns no session and the caller's snapshot
// stays valid. On success updated_session must replace it.
std::string ratchet_encrypt_json(std::string_view snapshot, std::string_view plaintext) {
  RatchetState state = read_snapshot(snapshot);
  const std::string message = ratchet_encrypt(state, plaintext);
  std::string out;
  out.reserve(1000 + state.skipped_keys.size() * 300 + message.size());
  out += "{\"updated_session\":";
  // Written after the encryption, so that it records the advanced chain and counter.
  write_snapshot(out, state);
  out += ",\"message\":";
  append_json_string(out, message);
  out += '}';
  return out;
}

std::string ratchet_decrypt_json(std::string_view snapshot, std::string_view message_literal) {
  RatchetState state = read_snapshot(snapshot);
  JsonCursor in(message_literal);
  // Must outlive message, which points into it when the literal contains an escape.
  std::string scratch;
  const std::string_view message = in.string(scratch);
  in.finish();
  const std::string plaintext = ratchet_decrypt(state, message);
  std::string out;
  // The extra eighth leaves room for characters that need escaping. The string still grows if that
  // falls short.
  out.reserve(1000 + state.skipped_keys.size() * 300 + plaintext.size() + plaintext.size() / 8);
  out += "{\"updated_session\":";
  write_snapshot(out, state);
  out += ",\"plaintext\":";
  append_json_string(out, plaintext);
  out += '}';
  return out;
}

}  // namespace brindamel::crypto
