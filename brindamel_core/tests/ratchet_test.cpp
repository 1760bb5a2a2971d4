// The Double Ratchet through the C interface: session start, message order, the skipped-key
// store, and the snapshot and message forms that a caller may hand back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "crypto/random.h"
#include "crypto/ratchet.h"
#include "test_support.h"

using namespace brindamel;
using Json = nlohmann::ordered_json;
using test::take;

namespace {

// Runs both ends of a Double Ratchet conversation through the C interface, where the whole state
// is a JSON snapshot that goes in with each call and comes back updated. The helpers encrypt and
// decrypt return that new snapshot, and a test must pass it to the next call to move the
// conversation on. Passing an old snapshot repeats from the old state, which several tests use to
// try many inputs against one session. Later tests rewrite the snapshot text itself to fix which
// forms the reader accepts.
std::string random_hex() {
  crypto::Key32 k;
  crypto::random_bytes(k.data(), 32);
  return crypto::to_hex(k.bytes);
}

std::string public_hex(const std::string& secret_hex) {
  const auto secret = crypto::hex_secret<32>(secret_hex);
  return crypto::to_hex(crypto::x25519_public(secret.data()));
}

// The ordered JSON type keeps members as they were written, which the comparisons of exact text
// and key order depend on.
Json parse(const std::string& text) { return Json::parse(text); }

// What the session manager does with a result: it keeps "updated_session" re-encoded by its
// own JSON codec and hands that back next time.
struct Sent {
  // Both fields are empty when encryption was refused.
  std::string session;
  std::string message;
};

Sent encrypt(const std::string& session, const std::string& plaintext) {
  const auto result = take(brindamel_ratchet_encrypt(session.c_str(), plaintext.c_str()));
  if (!result) return {};
  const Json j = parse(*result);
  // rfind with position 0 is a prefix test: updated_session must be the first member of the
  // result.
  EXPECT_EQ(result->rfind("{\"updated_session\":{", 0), 0u);
  // Parsing and dumping again gives the reader a snapshot that has been through another JSON
  // codec, not the library's own bytes.
  return {j["updated_session"].dump(), j["message"].get<std::string>()};
}

struct Received {
  std::string session;
  std::string plaintext;
};

std::optional<Received> decrypt(const std::string& session, const std::string& message) {
  // The C function expects the message as a JSON string literal, so the bare envelope is quoted
  // and escaped first.
  const std::string literal = Json(message).dump();
  const auto result = take(brindamel_ratchet_decrypt(session.c_str(), literal.c_str()));
  // A refusal becomes an empty optional and the caller keeps the session it passed in, which the
  // library cannot have changed since it was a const string.
  if (!result) return std::nullopt;
  const Json j = parse(*result);
  EXPECT_EQ(result->rfind("{\"updated_session\":{", 0), 0u);
  return Received{j["updated_session"].dump(), j["plaintext"].get<std::string>()};
}

// The header of a ratchet message.
struct Header {
  std::string ratchet_key_hex;
  std::uint32_t n;
  std::uint32_t pn;
};

Header header(const std::string& message) {
  // The body has at least 68 bytes: ratchet key 32, n 4, pn 4, nonce 12 and tag 16. Any ciphertext
  // lies between nonce and tag.
  const crypto::Bytes body = crypto::read_compact_envelope(message, 68);
  // Reads a big-endian number. The top three bytes are widened to unsigned 32 bits before the
  // shift, as a plain byte would become a signed int and could be shifted into its sign bit.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{body[at]} << 24) | (std::uint32_t{body[at + 1]} << 16) |
           (std::uint32_t{body[at + 2]} << 8) | body[at + 3];
  };
  return {crypto::to_hex(std::span(body.data(), 32)), be32(32), be32(36)};
}

// Snapshots hold keys as arrays of byte values, while the tests compare them as hex.
std::string hex_of(const Json& byte_array) {
  std::vector<std::uint8_t> bytes;
  for (const auto& v : byte_array) bytes.push_back(v.get<std::uint8_t>());
  return crypto::to_hex(bytes);
}

// Two fresh sessions over one X3DH secret, as the session manager starts them.
struct Pair {
  std::string alice;
  std::string bob;
  // The secret half of the key that Alice starts from; Bob's first snapshot holds it as his
  // ratchet secret.
  std::string prekey_secret_hex;
  std::string shared_hex;
};

Pair start_pair() {
  Pair p;
  p.shared_hex = random_hex();
  p.prekey_secret_hex = random_hex();
  // Alice gets only the public half of the prekey and Bob the secret half, with the same shared
  // secret on both sides. A failed start leaves an empty snapshot, which later calls refuse, so
  // the test fails there.
  p.alice = take(brindamel_ratchet_init_alice(p.shared_hex.c_str(),
                                              public_hex(p.prekey_secret_hex).c_str()))
                .value_or("");
  p.bob = take(brindamel_ratchet_init_bob(p.shared_hex.c_str(), p.prekey_secret_hex.c_str()))
              .value_or("");
  return p;
}

}  // namespace

TEST(RatchetInit, ResponderStateHasTheExactWrittenForm) {
  const std::string shared = random_hex(), secret = random_hex();
  const auto text = take(brindamel_ratchet_init_bob(test::upper(shared).c_str(), secret.c_str()));
  ASSERT_TRUE(text.has_value());
  const Json j = parse(*text);
  // Dumping without indentation must reproduce the text exactly, which rules out extra spaces and
  // unusual number spellings.
  EXPECT_EQ(j.dump(), *text);  // compact
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  // The order matters as well as the names, since the array form of a snapshot identifies fields
  // by position.
  EXPECT_EQ(keys, (std::vector<std::string>{"dhs_bytes", "dhr_bytes", "rk", "cks", "ckr", "ns",
                                            "nr", "pn", "skipped_keys"}));
  EXPECT_EQ(hex_of(j["dhs_bytes"]), secret);
  // The shared secret went in with capital digits; the snapshot stores bytes, so the case is gone.
  EXPECT_EQ(hex_of(j["rk"]), shared);
  // With no peer key and no chains, the responder cannot send until a first message has arrived.
  EXPECT_TRUE(j["dhr_bytes"].is_null() && j["cks"].is_null() && j["ckr"].is_null());
  EXPECT_EQ(j["ns"], 0);
  EXPECT_EQ(j["nr"], 0);
  EXPECT_EQ(j["pn"], 0);
  EXPECT_EQ(j["skipped_keys"], Json::array());
}

TEST(RatchetInit, InitiatorStateStartsASendingChainFromFreshKeys) {
  const std::string shared = random_hex(), peer = public_hex(random_hex());
  const Json first = parse(*take(brindamel_ratchet_init_alice(shared.c_str(), peer.c_str())));
  const Json second = parse(*take(brindamel_ratchet_init_alice(shared.c_str(), peer.c_str())));
  EXPECT_EQ(hex_of(first["dhr_bytes"]), peer);
  EXPECT_TRUE(first["cks"].is_array());
  EXPECT_TRUE(first["ckr"].is_null());
  // The initiator has already taken one root step at the start, so the root key is no longer the
  // shared secret.
  EXPECT_NE(hex_of(first["rk"]), shared);
  // Equal inputs must still give different states, because each start draws its own ratchet key
  // pair and the other two values follow from it.
  for (const char* key : {"dhs_bytes", "rk", "cks"}) EXPECT_NE(first[key], second[key]) << key;
}

TEST(RatchetInit, MalformedArgumentsGiveNull) {
  const std::string good = random_hex();
  // 31 and 33 whole bytes, an odd digit count, and values of 64 characters with a character that
  // is not a hex digit. The last one is not valid UTF-8.
  const std::string bad_values[] = {good.substr(0, 62), good + "00", good.substr(0, 63),
                                    "0x" + good.substr(2), " " + good, good.substr(0, 62) + "g0",
                                    std::string("\xff") + good.substr(1)};
  // Each bad value goes into one position at a time beside a good one, so both arguments of both
  // functions are shown to be checked.
  for (const std::string& bad : bad_values) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(brindamel_ratchet_init_alice(bad.c_str(), good.c_str()), nullptr);
    EXPECT_EQ(brindamel_ratchet_init_alice(good.c_str(), bad.c_str()), nullptr);
    EXPECT_EQ(brindamel_ratchet_init_bob(bad.c_str(), good.c_str()), nullptr);
    EXPECT_EQ(brindamel_ratchet_init_bob(good.c_str(), bad.c_str()), nullptr);
  }
  EXPECT_EQ(brindamel_ratchet_init_alice(nullptr, good.c_str()), nullptr);
  EXPECT_EQ(brindamel_ratchet_init_alice(good.c_str(), nullptr), nullptr);
  EXPECT_EQ(brindamel_ratchet_init_bob(nullptr, good.c_str()), nullptr);
  EXPECT_EQ(brindamel_ratchet_init_bob(good.c_str(), nullptr), nullptr);
}

TEST(RatchetChain, StepMatchesSha256OfKeyAndConstant) {
  // Digests computed independently (Python hashlib) over CK || 0x01 and CK || 0x02.
  const struct {
    const char* chain_key;
    const char* next_chain_key;
    const char* message_key;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "1fd4247443c9440cb3c48c28851937196bc156032d70a96c98e127ecb347e45f",
       "58cc2f44d3a27866874701fbad573da9ad1cfd88fa3145531c822f20a58beea1"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8b44d96f214304bc15fe5ccb132bd5d50b3dfd89afc19878ab5cd0141b76a6e7",
       "572870521432617465e550eea4135e1c08278ce83168ee446d599a63e92dcfc4"},
  };
  for (const auto& c : cases) {
    // The two outputs are compared separately, so swapping them would fail even though both
    // digests were right.
    const auto step = crypto::kdf_ck(crypto::hex_secret<32>(c.chain_key));
    EXPECT_EQ(crypto::to_hex(step.chain_key.bytes), c.next_chain_key);
    EXPECT_EQ(crypto::to_hex(step.message_key.bytes), c.message_key);
  }
}

TEST(RatchetConversation, FirstExchangeTurnsBothChains) {
  Pair p = start_pair();
  // Bob has no sending chain before Alice's first message reaches him.
  EXPECT_EQ(brindamel_ratchet_encrypt(p.bob.c_str(), "cedo demais"), nullptr);

  std::vector<std::string> messages;
  for (const char* text : {"oi", "tudo bem?", "até já"}) {
    Sent sent = encrypt(p.alice, text);
    ASSERT_FALSE(sent.message.empty());
    // Without taking over the new snapshot, the next message would start from the same chain
    // position and carry n = 0 again.
    p.alice = sent.session;
    messages.push_back(sent.message);
  }
  // Within one chain only n moves. The ratchet key stays the same, and pn is 0 because no earlier
  // sending chain exists.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Header h = header(messages[i]);
    EXPECT_EQ(h.n, i);
    EXPECT_EQ(h.pn, 0u);
    EXPECT_EQ(h.ratchet_key_hex, header(messages[0]).ratchet_key_hex);
  }
  EXPECT_EQ(parse(p.alice)["ns"], 3);

  auto first = decrypt(p.bob, messages[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->plaintext, "oi");
  const Json bob = parse(first->session);
  // One received message gives Bob the peer key, a receiving chain to read it with and a sending
  // chain for his reply.
  EXPECT_TRUE(bob["dhr_bytes"].is_array() && bob["cks"].is_array() && bob["ckr"].is_array());
  EXPECT_EQ(bob["nr"], 1);
  EXPECT_EQ(bob["ns"], 0);
  // pn is the length of Bob's previous sending chain, which is 0 as he had sent nothing.
  EXPECT_EQ(bob["pn"], 0);
  // The turn also replaced the prekey secret with a new ratchet secret.
  EXPECT_NE(hex_of(bob["dhs_bytes"]), p.prekey_secret_hex);

  // The reply carries Bob's new ratchet key and turns Alice's chains in turn.
  Sent reply = encrypt(first->session, "e aí, \"Alice\"?\n✓ 🎤");
  EXPECT_NE(header(reply.message).ratchet_key_hex, header(messages[0]).ratchet_key_hex);
  auto opened = decrypt(p.alice, reply.message);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, "e aí, \"Alice\"?\n✓ 🎤");
  // Alice's three sent messages move from ns to pn when the reply turns her chains, ready for the
  // header of her next message.
  EXPECT_EQ(parse(opened->session)["pn"], 3);
}

TEST(RatchetConversation, RepeatedMessageIsRefused) {
  Pair p = start_pair();
  const Sent sent = encrypt(p.alice, "uma vez");
  auto once = decrypt(p.bob, sent.message);
  ASSERT_TRUE(once.has_value());
  // The chain has moved past n = 0 and no key was stored for it, so a repeat has nothing to open
  // with.
  EXPECT_EQ(decrypt(once->session, sent.message), std::nullopt);
}

TEST(RatchetConversation, EmptyPlaintextGivesTheSmallestMessage) {
  Pair p = start_pair();
  const Sent sent = encrypt(p.alice, "");
  // The 68-byte minimum body takes 91 characters in unpadded base64, and the three-character
  // prefix makes 94.
  EXPECT_EQ(sent.message.size(), 94u);
  auto opened = decrypt(p.bob, sent.message);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, "");
}

TEST(RatchetSkipped, OutOfOrderMessagesOpenFromStoredKeys) {
  Pair p = start_pair();
  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) {
    Sent sent = encrypt(p.alice, "m" + std::to_string(i));
    p.alice = sent.session;
    messages.push_back(sent.message);
  }
  // Reading n = 2 first makes Bob step over 0 and 1, whose message keys go into the store.
  auto got = decrypt(p.bob, messages[2]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plaintext, "m2");
  const Json stored = parse(got->session)["skipped_keys"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["sequence_number"], 0);
  EXPECT_EQ(stored[1]["sequence_number"], 1);
  // Stored keys are filed under the sender's ratchet key as well as the number, since numbers
  // start again at 0 in each chain.
  EXPECT_EQ(hex_of(stored[0]["dh_pub"]), header(messages[0]).ratchet_key_hex);

  for (int i : {0, 1}) {
    got = decrypt(got->session, messages[i]);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->plaintext, "m" + std::to_string(i));
  }
  // A stored key is removed once its message has been opened, so that message cannot be opened a
  // second time.
  EXPECT_EQ(parse(got->session)["skipped_keys"], Json::array());
  // nr still stands at 3 from the newest message, as opening from the store does not move the
  // chain.
  EXPECT_EQ(parse(got->session)["nr"], 3);
}

TEST(RatchetSkipped, PreviousChainKeysAreStoredBeforeTheStep) {
  Pair p = start_pair();
  std::vector<std::string> old_chain;
  for (int i = 0; i < 5; ++i) {
    Sent sent = encrypt(p.alice, "a" + std::to_string(i));
    p.alice = sent.session;
    old_chain.push_back(sent.message);
  }
  std::string bob = p.bob;
  // Bob reads a0 to a2, so a3 and a4 are still on their way when the chains turn.
  for (int i = 0; i < 3; ++i) bob = decrypt(bob, old_chain[i]).value().session;
  Sent reply = encrypt(bob, "b0");
  bob = reply.session;
  p.alice = decrypt(p.alice, reply.message).value().session;

  const Sent next = encrypt(p.alice, "a-new");
  // The header tells Bob that the previous chain held five messages. He had read three, so he must
  // keep the keys for 3 and 4.
  EXPECT_EQ(header(next.message).pn, 5u);
  auto got = decrypt(bob, next.message);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plaintext, "a-new");
  const Json stored = parse(got->session)["skipped_keys"];
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Both stored keys carry the old ratchet key. They have to be derived before the step replaces
    // the receiving chain, as afterwards that chain is gone.
    EXPECT_EQ(hex_of(stored[i]["dh_pub"]), header(old_chain[0]).ratchet_key_hex);
    EXPECT_EQ(stored[i]["sequence_number"], 3 + i);
  }
  // A message of the old chain still opens although the session has moved on to the new one.
  got = decrypt(got->session, old_chain[4]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plaintext, "a4");
}

TEST(RatchetSkipped, GapIsBoundedAndTheStoreKeepsTheNewest) {
  Pair p = start_pair();
  std::vector<std::string> messages;
  // Sends 1002 messages, n from 0 to 1001, and keeps the last two, one on each side of the limit.
  for (int i = 0; i <= 1001; ++i) {
    Sent sent = encrypt(p.alice, "x");
    p.alice = sent.session;
    if (i >= 1000) messages.push_back(sent.message);
  }
  // n = 1000 on a fresh chain is a gap of exactly 1000; the store drops the oldest beyond 500.
  auto got = decrypt(p.bob, messages[0]);
  ASSERT_TRUE(got.has_value());
  const Json stored = parse(got->session)["skipped_keys"];
  // Keys 0 to 999 were skipped; with room for 500, numbers 0 to 499 are dropped and 500 to 999
  // remain.
  ASSERT_EQ(stored.size(), 500u);
  EXPECT_EQ(stored.front()["sequence_number"], 500);
  EXPECT_EQ(stored.back()["sequence_number"], 999);
  // From the same untouched Bob, n = 1001 would skip 1001 keys, one more than allowed, so the
  // message is refused outright.
  EXPECT_EQ(decrypt(p.bob, messages[1]), std::nullopt);
}

TEST(RatchetMessage, AnyAlteredFieldIsRefused) {
  Pair p = start_pair();
  const Sent sent = encrypt(p.alice, "íntegro");
  const crypto::Bytes body = crypto::read_compact_envelope(sent.message, 68);
  // The offsets follow the body layout: key 0 to 31, n 32 to 35, pn 36 to 39, nonce 40 to 51, then
  // ciphertext, with the tag as the last 16 bytes. Offset 35 is the low byte of n, so flipping its
  // lowest bit turns 0 into 1.
  const struct {
    const char* field;
    std::size_t offset;
  } cases[] = {{"ratchet key", 3}, {"n", 35}, {"nonce", 45}, {"ciphertext", 53},
               {"tag", body.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    crypto::Bytes altered = body;
    altered[c.offset] ^= 0x01;
    EXPECT_EQ(decrypt(p.bob, crypto::compact_envelope(altered)), std::nullopt);
  }
  // The original opens with the same snapshot, which shows that it was the flipped bits that
  // caused the refusals.
  EXPECT_TRUE(decrypt(p.bob, sent.message).has_value());
}

TEST(RatchetMessage, ArgumentMustBeAJsonStringOfACompactEnvelope) {
  Pair p = start_pair();
  const Sent sent = encrypt(p.alice, "forma");
  const std::string quoted = "\"" + sent.message + "\"";
  std::string escaped = quoted;  // every '/' of the base64 written as "\/"
  // The insertion moves the slash one place on, so the search resumes two further; otherwise it
  // would find the same slash for ever.
  for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2)
    escaped.insert(at, "\\");
  crypto::Bytes short_body = crypto::read_compact_envelope(sent.message, 68);
  // One byte below the smallest body, so not even an empty plaintext fits.
  short_body.resize(67);
  // JSON whitespace and escapes are accepted around and inside the literal, while the envelope
  // itself is strict: lowercase prefix, no base64 padding and the full minimum length.
  const struct {
    const char* name;
    std::string literal;
    bool opens;
  } cases[] = {
      {"quoted", quoted, true},
      {"whitespace around", " \n\t" + quoted + "\r\n ", true},
      {"escaped solidus", escaped, true},
      {"bare text", sent.message, false},
      {"text after the quote", quoted + "x", false},
      {"two strings", quoted + quoted, false},
      {"capital prefix", "\"C1." + sent.message.substr(3) + "\"", false},
      {"67-byte body", "\"" + crypto::compact_envelope(short_body) + "\"", false},
      {"padding", "\"" + sent.message + "=\"", false},
      {"unterminated", "\"" + sent.message, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the C function directly, because the decrypt helper would quote the text once more and
    // hide the difference between these literals.
    const auto result = take(brindamel_ratchet_decrypt(p.bob.c_str(), c.literal.c_str()));
    EXPECT_EQ(result.has_value(), c.opens);
  }
}

TEST(RatchetMessage, PlaintextThatIsNotATextIsRefused) {
  // Only a peer that bypasses the C interface can seal these; the reader must still refuse them,
  // since JSON escaping would carry a NUL through as \u0000.
  Pair p = start_pair();
  // The explicit length 3 keeps the NUL and the b after it; a plain C string would end at the a.
  for (const std::string_view plaintext : {std::string_view("a\0b", 3), std::string_view("\xff")}) {
    crypto::RatchetState alice = crypto::read_snapshot(p.alice);
    // The C++ function takes a view with a length, so it can seal bytes that the C interface could
    // not pass on or would refuse.
    const std::string message = crypto::ratchet_encrypt(alice, plaintext);
    EXPECT_EQ(decrypt(p.bob, message), std::nullopt);
  }
}

TEST(RatchetMessage, NullAndNonUtf8ArgumentsGiveNull) {
  Pair p = start_pair();
  const Sent sent = encrypt(p.alice, "x");
  const std::string literal = "\"" + sent.message + "\"";
  EXPECT_EQ(brindamel_ratchet_encrypt(nullptr, "x"), nullptr);
  EXPECT_EQ(brindamel_ratchet_encrypt(p.alice.c_str(), nullptr), nullptr);
  EXPECT_EQ(brindamel_ratchet_encrypt(p.alice.c_str(), "\xff"), nullptr);
  EXPECT_EQ(brindamel_ratchet_decrypt(nullptr, literal.c_str()), nullptr);
  EXPECT_EQ(brindamel_ratchet_decrypt(p.bob.c_str(), nullptr), nullptr);
  // The stray byte follows a complete snapshot, so the whole argument has to be valid UTF-8 and
  // not just the part that parses.
  EXPECT_EQ(brindamel_ratchet_decrypt((p.bob + "\xff").c_str(), literal.c_str()), nullptr);
}

// --- Snapshot forms ---------------------------------------------------------------------------

namespace {

// A state with every field set and a stored key, in the written form.
std::string full_snapshot() {
  Pair p = start_pair();
  std::vector<std::string> messages;
  for (int i = 0; i < 2; ++i) {
    Sent sent = encrypt(p.alice, "s");
    p.alice = sent.session;
    messages.push_back(sent.message);
  }
  // Bob opens the second message first. That leaves the key of the first one in the store and
  // fills in his peer key and both chains.
  return decrypt(p.bob, messages[1]).value().session;
}

// The record as an array of its values in field order, skipped keys as arrays too.
Json positional(const Json& object) {
  Json values = Json::array();
  // Relies on the ordered JSON type: the position of a value now says which field it is.
  for (const auto& item : object.items()) values.push_back(item.value());
  Json entries = Json::array();
  for (const auto& entry : object["skipped_keys"])
    entries.push_back({entry["dh_pub"], entry["sequence_number"], entry["key"]});
  // skipped_keys is the ninth field, index 8; its entries become three-value arrays of peer key,
  // number and message key.
  values[8] = entries;
  return values;
}

// The updated snapshot of an encryption: deterministic for a given input state.
std::optional<Json> state_after_encrypt(const std::string& snapshot) {
  const auto result = take(brindamel_ratchet_encrypt(snapshot.c_str(), "x"));
  if (!result) return std::nullopt;
  // Only the session part is compared. It serves as a probe: two texts that were read as the same
  // state must lead to the same next state.
  return parse(*result)["updated_session"];
}

}  // namespace

TEST(RatchetSnapshot, WrittenStateReadsBackUnchanged) {
  const std::string text = full_snapshot();
  // Equality is on text, so a field lost on reading or a different order on writing would show.
  EXPECT_EQ(crypto::write_snapshot(crypto::read_snapshot(text)), text);
}

TEST(RatchetSnapshot, OtherLayoutsReadTheSame) {
  const std::string text = full_snapshot();
  const Json j = parse(text);
  const Json expected = state_after_encrypt(text).value();

  Json reversed = Json::object();
  // An unknown member with nesting, a negative exponent number, escapes and literals, all of which
  // the reader must step over correctly to find the real fields after it.
  reversed["extra"] = {{"nested", {1, -2.5e3, "x\\\"", nullptr, true, false}}, {"k", Json::object()}};
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  // Inserting in reverse puts skipped_keys first and dhs_bytes last, so the reader cannot lean on
  // the written order.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reversed[*k] = j[*k];

  std::string escaped_key = text;
  // The escape 006b stands for the letter k, so names must be unescaped before they are matched.
  escaped_key.replace(escaped_key.find("\"rk\""), 4, "\"r\\u006b\"");

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"pretty, reversed, extra keys", reversed.dump(2)},
      {"array form", positional(j).dump()},
      {"escaped key name", escaped_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_after_encrypt(c.text), expected);
  }
}

TEST(RatchetSnapshot, OptionalFieldsMayBeLeftOut) {
  Pair p = start_pair();
  Json bob = parse(p.bob);
  bob.erase("pn");
  bob.erase("skipped_keys");
  bob.erase("dhr_bytes");
  bob.erase("cks");
  // What remains is the ratchet secret, the root key and the counters ns and nr, which is enough
  // to read a first message.
  bob.erase("ckr");
  const Sent sent = encrypt(p.alice, "mínimo");
  auto got = decrypt(bob.dump(), sent.message);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plaintext, "mínimo");

  // In the array form fields can only be left out from the end, so skipped_keys goes first and pn
  // next, leaving seven values.
  Json values = positional(parse(p.alice));
  values.erase(values.size() - 1);  // no skipped keys
  EXPECT_TRUE(state_after_encrypt(values.dump()).has_value());
  values.erase(values.size() - 1);  // no pn either
  EXPECT_TRUE(state_after_encrypt(values.dump()).has_value());
}

TEST(RatchetSnapshot, MalformedSnapshotsGiveNull) {
  const std::string text = full_snapshot();
  const Json j = parse(text);
  // Each helper starts from a fresh copy of the full snapshot, so a case differs from a readable
  // one only in the named place.
  auto with = [&](const char* key, const Json& value) {
    Json copy = j;
    copy[key] = value;
    return copy.dump();
  };
  auto without = [&](const char* key) {
    Json copy = j;
    copy.erase(key);
    return copy.dump();
  };
  auto skipped_with = [&](const Json& entry) {
    Json copy = j;
    copy["skipped_keys"][0] = entry;
    return copy.dump();
  };
  Json entry = j["skipped_keys"][0];
  Json entry_without_key = entry;
  entry_without_key.erase("key");
  // 31 and 33 values sit just either side of the 32 bytes a key must have.
  Json short_array = j["rk"];
  short_array.erase(short_array.size() - 1);
  Json long_array = j["rk"];
  long_array.push_back(0);
  Json big_byte = j["rk"];
  big_byte[0] = 256;
  Json float_byte = j["rk"];
  // Dumped as 1.0, which is a whole number but not an integer spelling, and so is refused.
  float_byte[0] = 1.0;
  // The text without its outer braces. Repeated keys and stray commas have to be written as raw
  // text, because a JSON object here holds each key once.
  const std::string body = text.substr(1, text.size() - 2);
  const Json nine_values = positional(j);
  Json ten_values = nine_values;
  ten_values.push_back(0);
  // Six values end at ns, so nr is missing, and unlike pn it has no default.
  const Json six_values(nine_values.begin(), nine_values.begin() + 6);
  Json no_entries = j;
  no_entries["skipped_keys"] = Json::array();
  std::string repeated_in_entry = no_entries.dump();
  // Emptying the list first leaves a fixed text of 17 characters to replace. The new entry starts
  // with key and is followed by the full stored entry, which contains key again.
  repeated_in_entry.replace(repeated_in_entry.find("\"skipped_keys\":[]"), 17,
                            "\"skipped_keys\":[{\"key\":" + entry["key"].dump() + "," +
                                entry.dump().substr(1) + "]");

  // The repeated and broken names also appear inside members the reader would otherwise ignore, so
  // skipping an unknown value still means checking it in full.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no rk", without("rk")},
      {"no nr", without("nr")},
      {"no dhs_bytes", without("dhs_bytes")},
      {"31 bytes", with("rk", short_array)},
      {"33 bytes", with("cks", long_array)},
      {"byte above 255", with("dhs_bytes", big_byte)},
      {"fractional byte", with("rk", float_byte)},
      {"negative counter", with("ns", -1)},
      {"fractional counter", with("nr", 1.5)},
      {"counter past 32 bits", with("pn", 4294967296ull)},
      {"null counter", with("pn", nullptr)},
      {"null rk", with("rk", nullptr)},
      {"null skipped keys", with("skipped_keys", nullptr)},
      {"string counter", with("ns", "1")},
      {"skipped key without its key", skipped_with(entry_without_key)},
      {"skipped key as a short array", skipped_with({entry["dh_pub"], entry["sequence_number"]})},
      {"repeated key", "{" + body + ",\"ns\":0}"},
      {"repeated unknown key", "{\"x\":1," + body + ",\"x\":2}"},
      {"repeated key in an unknown object", "{\"x\":{\"a\":1,\"a\":1}," + body + "}"},
      {"repeated key in a skipped key", repeated_in_entry},
      {"trailing comma", "{" + body + ",}"},
      {"trailing text", text + "x"},
      {"second object", text + "{}"},
      {"lone surrogate in an unknown key", "{\"\\udc00\":1," + body + "}"},
      {"array form with ten values", ten_values.dump()},
      {"array form with six values", six_values.dump()},
      {"empty", ""},
      {"not an object", "\"snapshot\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take(brindamel_ratchet_encrypt(c.text.c_str(), "x")), std::nullopt) << c.text;
  }
  // The largest counter is still a counter.
  EXPECT_TRUE(state_after_encrypt(with("pn", 4294967295ull)).has_value());
  // A sending chain whose counter has nowhere left to go refuses rather than reuse numbers.
  EXPECT_FALSE(state_after_encrypt(with("ns", 4294967295ull)).has_value());
}
