// Push-to-talk channel keys and frames, through the C interface, plus the ADPCM codec inside.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "brindamel_labels.h"
#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "crypto/ptt.h"
#include "crypto/random.h"
#include "crypto/strict_json.h"
#include "test_support.h"

using namespace brindamel;
using crypto::Array32;
using crypto::Bytes;
using crypto::Key32;
using test::take;
using test::upper;

namespace {

// Derives push-to-talk channel keys, seals audio into signed frames, opens them again and runs the
// ADPCM codec on its own. A seal test builds a JSON record, passes it to seal, hands the hex frame
// to open and compares the returned JSON as exact text. Because the codec is lossy, the expected
// audio is the codec's reconstruction and not the input samples. Frames that seal does not produce
// are assembled by hand, and malformed input must give null.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Writes each sample as two bytes, low byte first: 1000 is 0x03e8 and becomes e803, and -5 becomes
// fbff. The cast to an unsigned type comes before the shift so that negative samples yield their
// plain two's complement bytes.
std::string pcm_hex(const std::vector<std::int16_t>& samples) {
  Bytes bytes;
  for (std::int16_t s : samples) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return crypto::to_hex(bytes);
}

// ---- Channel keys ----

TEST(PttChannel, MatchesIndependentDerivation) {
  // Expected values computed with Python's hashlib (SHA-256) and cryptography (HKDF-SHA256).
  const std::string channel_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // The comparison is on exact text, so member order and the lack of spaces are part of the
  // contract.
  const std::string expected =
      R"({"room_id":"c1e1c5a0fb68b11456ceee3507047437d976e357554a2400784dfeee840199bb",)"
      R"("audio_key":"f6db8427cd25d55ba1754317ab565fb8c5321d2fff112c64d2ba3814a25f62cf"})";
  const auto channel = take(brindamel_ptt_derive_channel(channel_key.c_str()));
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, expected);
  // 12 + 64 + 2 + 13 + 64 + 2 characters: two 64-digit values plus the fixed JSON text around
  // them.
  EXPECT_EQ(channel->size(), 157u);
  EXPECT_EQ(take(brindamel_ptt_derive_channel(upper(channel_key).c_str())), expected);
}

TEST(PttChannel, GroupKeyMatchesIndependentDerivation) {
  // HKDF-SHA256(salt = group-key salt, ikm = group key, info = label ":" epoch), computed with
  // Python's cryptography package.
  const std::string group_key = repeat("a5", 32);
  // The epoch is written in decimal, so the rows cover both ends of its 32-bit range. The label
  // goes in unescaped: label sala:1 with epoch 7 gives the info text sala:1:7, and an empty label
  // is valid and gives :42.
  const struct {
    const char* label;
    std::uint32_t epoch;
    const char* channel_key;
  } cases[] = {
      {"voz", 0, "ab11a6787fedf199090ea00205dfb667b3f19f8938593af705c28026f051d477"},
      {"voz", 4294967295u, "bf4ed8243feda79508129c8457a4d14ae87cf498add12b7decb71515472131e4"},
      {"sala:1", 7, "444debe174b7728a2043803b2b0277fc4db14f57914145c617addfc2814e38b1"},
      {"", 42, "c3aeb50b64e1227e152469d37393bbc5a973de96ba8ad846af2ac19f3c80f366"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ":" + std::to_string(c.epoch));
    const auto key = take(brindamel_ptt_group_channel_key(group_key.c_str(), c.label, c.epoch));
    EXPECT_EQ(key, c.channel_key);
    // The group key is what voice rooms feed straight into the channel derivation.
    EXPECT_TRUE(take(brindamel_ptt_derive_channel(key.value_or("").c_str())));
  }
  EXPECT_EQ(take(brindamel_ptt_group_channel_key(upper(group_key).c_str(), "voz", 0)),
            cases[0].channel_key);
}

TEST(PttChannel, RefusesMalformedArgumentsWithNull) {
  const std::string good = repeat("ab", 32);
  // Wrong lengths sit beside entries that have the right length but a wrong digit, such as the
  // trailing g and the 0x prefix, so both checks are needed to refuse the whole list.
  const std::string bad_keys[] = {
      repeat("ab", 31),  repeat("ab", 31) + "a", repeat("ab", 33), good.substr(1) + "g",
      "0x" + good.substr(2), " " + good, good + " ", ""};
  for (const auto& key : bad_keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(brindamel_ptt_derive_channel(key.c_str()), nullptr);
    EXPECT_EQ(brindamel_ptt_group_channel_key(key.c_str(), "voz", 1), nullptr);
  }
  EXPECT_EQ(brindamel_ptt_derive_channel(nullptr), nullptr);
  EXPECT_EQ(brindamel_ptt_group_channel_key(nullptr, "voz", 1), nullptr);
  // A null label is refused, unlike the empty label, which derives a key.
  EXPECT_EQ(brindamel_ptt_group_channel_key(good.c_str(), nullptr, 1), nullptr);
  // The label is never looked at beyond its bytes, yet a non-UTF-8 one is still refused.
  EXPECT_EQ(brindamel_ptt_group_channel_key(good.c_str(), "sala\xff", 1), nullptr);
}

// ---- Frames ----

// RFC 8032 test 1 key pair: the device key the frames are signed with.
constexpr const char* kDeviceSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The seal record carries only the seed, so this value in an opened frame shows that sealing
// derived the public half itself.
constexpr const char* kDevicePublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kAudioKey = repeat("11", 32);
const std::string kRoomId = repeat("22", 32);
const std::string kAccount = repeat("3c", 32);
// Eight bytes, the only length seal accepts for a burst id.
constexpr const char* kBurstId = "0102030405060a0b";

// A seal record as (key, raw JSON value) pairs, so single members can be changed or repeated.
struct SealRecord {
  // A vector keeps the order of insertion and allows the same key twice, which a JSON object type
  // would not. Values are raw JSON text, so strings must arrive with their quotes.
  std::vector<std::pair<std::string, std::string>> members;

  // Replaces the first member of that name in place, which keeps its position, or appends a new
  // one. Returning the record lets calls be chained.
  SealRecord& set(const std::string& key, const std::string& raw) {
    for (auto& [k, v] : members)
      if (k == key) {
        v = raw;
        return *this;
      }
    members.emplace_back(key, raw);
    return *this;
  }
  SealRecord& erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  // Appends without looking for an existing member; this is how a repeated key is produced.
  SealRecord& add(const std::string& key, const std::string& raw) {
    members.emplace_back(key, raw);
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    // A length above 1 means something already follows the opening brace, so a comma is due.
    // Nothing is escaped here, which lets tests place broken JSON in a value.
    for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
    return out + "}";
  }
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A valid record whose members stand in the same order as the values of the array form. Seq 258 is
// 0x0102, so both bytes of the 16-bit field are in use and losing the high one would show.
SealRecord record(const std::string& pcm) {
  return SealRecord{{{"audio_key", quoted(kAudioKey)},
                     {"device_seed", quoted(kDeviceSeed)},
                     {"account", quoted(kAccount)},
                     {"room_id", quoted(kRoomId)},
                     {"burst_id", quoted(kBurstId)},
                     {"seq", "258"},
                     {"flags", "5"},
                     {"ts", "1700000000123"},
                     {"pcm", quoted(pcm)}}};
}

std::optional<std::string> seal(const std::string& json) {
  return take(brindamel_ptt_seal_frame(json.c_str()));
}
std::optional<std::string> open(const std::string& frame_hex, const std::string& audio_key = kAudioKey,
                                const std::string& room_id = kRoomId) {
  return take(brindamel_ptt_open_frame(audio_key.c_str(), room_id.c_str(), frame_hex.c_str()));
}

// Builds the exact text that open returns. The device and burst id are fixed, so it fits only
// frames sealed with kDeviceSeed and kBurstId; ts, seq and flags go in as bare numbers.
std::string opened_json(const std::string& account, const std::string& ts, const std::string& seq,
                        const std::string& flags, const std::string& pcm) {
  return R"({"account":")" + account + R"(","device":")" + kDevicePublic + R"(","ts":)" + ts +
         R"(,"burst_id":")" + kBurstId + R"(","seq":)" + seq + R"(,"flags":)" + flags +
         R"(,"pcm":")" + pcm + R"("})";
}

TEST(PttFrame, SealsAndOpensToTheAdpcmReconstruction) {
  const std::vector<std::int16_t> samples = {1000, 1200, 900, -32768, 32767, 0, 5, -5};
  // Capital hex in the record comes back lowercase; the extreme integers survive.
  const auto frame = seal(record(pcm_hex(samples))
                              .set("account", quoted(upper(kAccount)))
                              .set("burst_id", quoted(upper(kBurstId)))
                              .set("seq", "65535")
                              .set("flags", "255")
                              .set("ts", "18446744073709551615")
                              .json());
  ASSERT_TRUE(frame);
  // The fixed 181 bytes are 12 of header, 12 of nonce, 73 of sealed fields, 4 of ADPCM head, 16 of
  // tag and 64 of signature. Two samples share one code byte, so eight samples give 185 bytes or
  // 370 hex digits.
  EXPECT_EQ(frame->size(), 2 * (181u + samples.size() / 2));
  EXPECT_EQ(*frame, crypto::to_hex(crypto::hex_any(*frame)));  // lowercase

  // Reconstruction computed with an independent IMA ADPCM implementation in Python.
  const std::string expected_pcm = pcm_hex({1000, 1011, 981, 918, 1054, 761, 130, 40});
  EXPECT_EQ(open(*frame, upper(kAudioKey), upper(kRoomId)),
            opened_json(kAccount, "18446744073709551615", "65535", "255", expected_pcm));
}

TEST(PttFrame, SampleCountEdges) {
  // One sample: block x, 0, 0, 0x00, which opens as two samples, both x.
  const auto one = seal(record(pcm_hex({-1234})).json());
  ASSERT_TRUE(one);
  // The 181 fixed bytes plus one code byte, whose unused half decodes as the second sample.
  EXPECT_EQ(one->size(), 2 * 182u);
  EXPECT_EQ(open(*one), opened_json(kAccount, "1700000000123", "258", "5", pcm_hex({-1234, -1234})));

  // Odd counts open with one extra sample; the first is always the input's first.
  const std::vector<std::int16_t> three = {300, -300, 7000};
  const auto odd = seal(record(pcm_hex(three)).json());
  ASSERT_TRUE(odd);
  const auto opened = open(*odd);
  ASSERT_TRUE(opened);
  const std::string pcm = crypto::parse_strict(*opened)["pcm"].get<std::string>();
  // Three samples fill two code bytes, which decode to four samples of four hex digits each.
  EXPECT_EQ(pcm.size(), 4u * 4);
  EXPECT_EQ(pcm, pcm_hex(crypto::ima_adpcm_decode(crypto::ima_adpcm_encode(three))));
  // The ADPCM head stores the first sample in full, so it alone is sure to survive the coding
  // unchanged.
  EXPECT_EQ(pcm.substr(0, 4), pcm_hex({300}));

  // No audio: the shortest frame, which open refuses (no ADPCM head to decode).
  const auto empty = seal(record("").json());
  ASSERT_TRUE(empty);
  // 177 bytes, four below the usual fixed size, because the encoder writes no head when there are
  // no samples.
  EXPECT_EQ(empty->size(), 354u);
  EXPECT_EQ(open(*empty), std::nullopt);

  // The largest audio: 8000 samples.
  const auto full = seal(record(repeat("3412", 8000)).json());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2 * 4181u);
  const auto full_opened = open(*full);
  ASSERT_TRUE(full_opened);
  EXPECT_EQ(crypto::parse_strict(*full_opened)["pcm"].get<std::string>().size(), 4u * 8000);
}

TEST(PttFrame, EachSealIsFreshAndOpensTheSame) {
  const std::string json = record(pcm_hex({1, 2, 3, 4})).json();
  const auto a = seal(json), b = seal(json);
  ASSERT_TRUE(a && b);
  // The same record must give different frames, yet both have to open to identical JSON.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(open(*a));
  EXPECT_EQ(open(*a), open(*b));
}

TEST(PttFrame, AnyChangedByteOrOtherChannelIsRefused) {
  const auto frame = seal(record(pcm_hex({42, -42})).json());
  ASSERT_TRUE(frame);
  // The untouched frame opens, so the refusals below come from the changes alone.
  ASSERT_TRUE(open(*frame));
  const Bytes bytes = crypto::hex_any(*frame);
  // Header (burst id, seq, flags in clear), nonce, ciphertext, tag and signature alike.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A new copy for each round keeps exactly one byte different from the valid frame.
    Bytes changed = bytes;
    changed[i] ^= 0x01;
    EXPECT_EQ(open(crypto::to_hex(changed)), std::nullopt) << "byte " << i;
  }
  EXPECT_EQ(open(*frame + "00"), std::nullopt);
  // Two digits are cut so that the text is still whole bytes, and the refusal is not merely about
  // an odd digit count.
  EXPECT_EQ(open(frame->substr(0, frame->size() - 2)), std::nullopt);
  // The room id is not carried in the frame, but it goes into the authenticated data and the
  // signed message, so the right audio key with another room still fails.
  EXPECT_EQ(open(*frame, kAudioKey, repeat("23", 32)), std::nullopt);
  EXPECT_EQ(open(*frame, repeat("12", 32), kRoomId), std::nullopt);
}

// Builds a frame by hand, to reach what seal never writes: a sealed part naming a device key
// other than the signer's, or another payload format.
std::string forge_frame(const Array32& device_in_frame, std::uint8_t payload_format) {
  const Key32 audio_key = crypto::hex_secret<32>(kAudioKey);
  const Key32 signer = crypto::hex_secret<32>(kDeviceSeed);
  const Array32 room_id = crypto::hex_array<32>(kRoomId);
  // The sealed part is account (32 bytes), device key (32), ts (8) and payload format (1), 73
  // bytes in all, followed by the ADPCM block.
  Bytes sealed = crypto::hex_any(kAccount);
  sealed.insert(sealed.end(), device_in_frame.begin(), device_in_frame.end());
  sealed.insert(sealed.end(), {0, 0, 0, 0, 0, 0, 0, 9, payload_format});
  const Bytes block = crypto::ima_adpcm_encode({5, 6});
  sealed.insert(sealed.end(), block.begin(), block.end());

  // The 12 clear bytes are 01, the burst id, a two-byte seq of 1 and zero flags. The nonce fills
  // bytes 12 to 23.
  Bytes frame = crypto::hex_any(std::string("01") + kBurstId + "000100");
  frame.resize(24);
  crypto::random_bytes(frame.data() + 12, 12);
  // The authenticated data is the room id and the 12 clear bytes, without the nonce.
  Bytes aad(room_id.begin(), room_id.end());
  aad.insert(aad.end(), frame.begin(), frame.begin() + 12);
  // Room for ciphertext and tag must exist before the seal call, since its nonce and output
  // pointers both point into this vector and a later resize could move them.
  frame.resize(24 + sealed.size() + 16);
  crypto::chacha20poly1305_seal(audio_key.data(), frame.data() + 12, aad, sealed, frame.data() + 24);
  // The signature covers the label, the room id and the frame so far, tag included. It is appended
  // only after signing and so does not cover itself.
  Bytes message(labels::kPttFrameSignature.begin(), labels::kPttFrameSignature.end());
  message.insert(message.end(), room_id.begin(), room_id.end());
  message.insert(message.end(), frame.begin(), frame.end());
  const auto signature = crypto::ed25519_sign(signer.data(), message);
  frame.insert(frame.end(), signature.begin(), signature.end());
  return crypto::to_hex(frame);
}

TEST(PttFrame, RefusesAnotherDeviceKeyOrPayloadFormat) {
  const Array32 device = crypto::hex_array<32>(kDevicePublic);
  ASSERT_TRUE(open(forge_frame(device, 1)));  // the hand-built frame itself is sound
  // The signature is still made with kDeviceSeed and verifies under its public key; only the key
  // named inside the sealed part disagrees.
  Array32 other = crypto::ed25519_public(crypto::hex_secret<32>(repeat("55", 32)).data());
  EXPECT_EQ(open(forge_frame(other, 1)), std::nullopt);
  EXPECT_EQ(open(forge_frame(device, 2)), std::nullopt);
}

TEST(PttFrame, SealRefusesMalformedRecordsWithNull) {
  const std::string pcm = pcm_hex({1, 2});
  const std::string good = record(pcm).json();
  // Most rows change one thing in a record that would otherwise seal. 1.0 and 1e3 are whole
  // numbers but are refused for their spelling. The 16002 bytes make 8001 whole samples, so only
  // the size limit applies, and the non-UTF-8 byte sits in a member that would otherwise be
  // ignored.
  const struct {
    const char* name;
    std::string json;
  } cases[] = {
      {"burst id of 7 bytes", record(pcm).set("burst_id", quoted("01020304050607")).json()},
      {"burst id of 9 bytes", record(pcm).set("burst_id", quoted("010203040506070809")).json()},
      {"seq 65536", record(pcm).set("seq", "65536").json()},
      {"flags 256", record(pcm).set("flags", "256").json()},
      {"ts past 64 bits", record(pcm).set("ts", "18446744073709551616").json()},
      {"negative seq", record(pcm).set("seq", "-1").json()},
      {"signed zero", record(pcm).set("flags", "-0").json()},
      {"fractional seq", record(pcm).set("seq", "1.5").json()},
      {"integral fraction", record(pcm).set("seq", "1.0").json()},
      {"exponent", record(pcm).set("ts", "1e3").json()},
      {"seq as text", record(pcm).set("seq", "\"1\"").json()},
      {"key as number", record(pcm).set("audio_key", "7").json()},
      {"missing ts", record(pcm).erase("ts").json()},
      {"repeated seq", record(pcm).add("seq", "258").json()},
      {"trailing text", good + "x"},
      {"trailing comma", good + ","},
      {"odd pcm", record(pcm + "ab").json()},
      {"pcm of 16002 bytes", record(repeat("00", 16002)).json()},
      {"pcm not hex", record("zz00").json()},
      {"audio key of 31 bytes", record(pcm).set("audio_key", quoted(repeat("11", 31))).json()},
      {"room id of 33 bytes", record(pcm).set("room_id", quoted(repeat("22", 33))).json()},
      {"account odd digits", record(pcm).set("account", quoted(kAccount + "3")).json()},
      {"device seed of 31 bytes", record(pcm).set("device_seed", quoted(repeat("44", 31))).json()},
      {"0x prefix", record(pcm).set("audio_key", quoted("0x" + kAudioKey.substr(2))).json()},
      {"spaces in hex", record(pcm).set("room_id", quoted(" " + kRoomId)).json()},
      {"array of eight", "[\"" + kAudioKey + "\",\"" + kDeviceSeed + "\",\"" + kAccount + "\",\"" +
                             kRoomId + "\",\"" + kBurstId + "\",1,2,3]"},
      {"not an object", "42"},
      {"empty text", ""},
      {"non-UTF-8", record(pcm).add("x", "\"\xff\"").json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seal(c.json), std::nullopt);
  }
  EXPECT_EQ(brindamel_ptt_seal_frame(nullptr), nullptr);

  // What the reader does accept: unknown members, whitespace, and the nine values as an array.
  const std::string accepted[] = {
      record(pcm).add("extra", "{\"a\":[1,2]}").json(),
      " \t\r\n" + good + " \n",
      "[\"" + kAudioKey + "\",\"" + kDeviceSeed + "\",\"" + kAccount + "\",\"" + kRoomId +
          "\",\"" + kBurstId + "\",258,5,1700000000123,\"" + pcm + "\"]",
  };
  for (const auto& json : accepted) {
    SCOPED_TRACE(json);
    const auto frame = seal(json);
    ASSERT_TRUE(frame);
    EXPECT_EQ(open(*frame), opened_json(kAccount, "1700000000123", "258", "5",
                                        pcm_hex(crypto::ima_adpcm_decode(
                                            crypto::ima_adpcm_encode({1, 2})))));
  }
}

TEST(PttFrame, OpenRefusesMalformedArgumentsWithNull) {
  const auto frame = seal(record(pcm_hex({1, 2})).json());
  ASSERT_TRUE(frame);
  // 176 bytes, one less than the shortest frame that seal writes.
  const std::string short_frame = "01" + repeat("00", 175);
  // These strings need names because the table below keeps bare pointers into them, which must
  // stay valid until the loop ends.
  const std::string key_31 = repeat("11", 31), room_33 = repeat("22", 33), odd = *frame + "0";
  const struct {
    const char* name;
    const char* audio_key;
    const char* room_id;
    const char* frame;
  } cases[] = {
      {"null audio key", nullptr, kRoomId.c_str(), frame->c_str()},
      {"null room id", kAudioKey.c_str(), nullptr, frame->c_str()},
      {"null frame", kAudioKey.c_str(), kRoomId.c_str(), nullptr},
      {"non-UTF-8 frame", kAudioKey.c_str(), kRoomId.c_str(), "01\xff"},
      {"audio key of 31 bytes", key_31.c_str(), kRoomId.c_str(), frame->c_str()},
      {"room id of 33 bytes", kAudioKey.c_str(), room_33.c_str(), frame->c_str()},
      {"frame of 176 bytes", kAudioKey.c_str(), kRoomId.c_str(), short_frame.c_str()},
      {"frame with odd digits", kAudioKey.c_str(), kRoomId.c_str(), odd.c_str()},
      {"empty frame", kAudioKey.c_str(), kRoomId.c_str(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brindamel_ptt_open_frame(c.audio_key, c.room_id, c.frame), nullptr);
  }
}

// ---- IMA ADPCM ----

TEST(ImaAdpcm, MatchesIndependentCodec) {
  // Block and reconstruction from an independent IMA ADPCM implementation in Python.
  const std::vector<std::int16_t> samples = {1000, 1200, 900, -32768, 32767, 0, 5, -5};
  const Bytes block = crypto::ima_adpcm_encode(samples);
  // e803 is the first sample, then come step index 0 and the reserved byte. Codes are read low
  // half first: in 70 the 0 keeps 1000, and the 7 at step 7 adds 0 + 7 + 3 + 1 = 11, giving 1011.
  EXPECT_EQ(crypto::to_hex(block), "e803000070fff78f");
  EXPECT_EQ(crypto::ima_adpcm_decode(block),
            (std::vector<std::int16_t>{1000, 1011, 981, 918, 1054, 761, 130, 40}));
  EXPECT_TRUE(crypto::ima_adpcm_encode({}).empty());
}

TEST(ImaAdpcm, DecoderClampsIndexIgnoresReservedAndNeedsItsHead) {
  // Step index 200 counts as 88; the reserved byte (0xff here) is ignored.
  const Bytes block = {0x10, 0x00, 200, 0xff, 0x7f, 0x08};
  // The start value is 16 and the step at index 88 is 32767. Code f subtracts 61436 and is clamped
  // to -32768, code 7 adds 61436 for 28668, and code 8 subtracts 4095 for 24573. The index then
  // drops to 87, where code 0 adds 29794 / 8 = 3724 for 28297.
  const std::vector<std::int16_t> expected = {-32768, 28668, 24573, 28297};
  EXPECT_EQ(crypto::ima_adpcm_decode(block), expected);
  Bytes at_88 = block;
  at_88[2] = 88;
  at_88[3] = 0;
  EXPECT_EQ(crypto::ima_adpcm_decode(at_88), expected);
  // Four bytes are a complete head with no codes, which is valid and yields no samples; three
  // bytes cannot hold the head and throw.
  EXPECT_TRUE(crypto::ima_adpcm_decode(Bytes{1, 2, 3, 4}).empty());
  EXPECT_THROW(crypto::ima_adpcm_decode(Bytes{1, 2, 3}), crypto::Failure);
}

}  // namespace
