// Passphrase vault through the C interface, plus the Argon2id wiring inside.
//
// Records made here use tiny Argon2id costs (8 KiB, one pass) so that each unlock is cheap; only
// one test pays the real lock cost.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "crypto/random.h"
#include "crypto/strict_json.h"
#include "crypto/vault.h"
#include "test_support.h"

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VAULT_TEST_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define VAULT_TEST_ASAN 1
#endif

#if defined(VAULT_TEST_ASAN)
#  include <cstddef>

// From the sanitizer runtime's allocator interface (its header does not ship with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

// An allocation the system cannot serve must come back as NULL rather than end the program, as
// it would for the library's callers.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using namespace brindamel;
using crypto::Bytes;
using test::take;
using test::upper;

namespace {

const std::string kSecret = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// 22 characters, as lock writes them.
const std::string kSalt = "q83vEjRWeJCrze8SNFZ4kA";

// A record sealed here with chosen costs, salt and content, bypassing the bounds that unlock
// enforces, so that a refusal can only come from those bounds.
class Record {
 public:
  Record& costs(std::uint32_t m_kib, std::uint32_t t) {
    m_kib_ = m_kib;
    t_ = t;
    return *this;
  }
  // Sealed with these costs, but written without them, as older records were.
  Record& costs_left_out() {
    write_costs_ = false;
    return *this;
  }
  Record& salt(std::string text) {
    salt_ = std::move(text);
    return *this;
  }
  // The salt really used for the stretching, when it must differ from the written one.
  Record& stretched_with(std::string salt) {
    stretch_salt_ = std::move(salt);
    return *this;
  }
  Record& content(Bytes content) {
    content_ = std::move(content);
    return *this;
  }

  std::string json() const {
    crypto::Key32 key;
    const std::string& s = stretch_salt_ ? *stretch_salt_ : salt_;
    crypto::argon2id(crypto::as_bytes("senha secreta"), crypto::as_bytes(s), {}, {}, m_kib_, t_,
                     /*lanes=*/1, key.bytes);
    std::array<std::uint8_t, 12> nonce{};
    crypto::random_bytes(nonce.data(), nonce.size());
    Bytes ciphertext(content_.size() + 16);
    crypto::aes256gcm_seal(key.data(), nonce.data(), {}, content_, ciphertext.data());
    std::string out = "{\"salt\":";
    crypto::append_json_string(out, salt_);
    out += ",\"nonce\":";
    crypto::append_byte_array(out, nonce);
    out += ",\"ciphertext\":";
    crypto::append_byte_array(out, ciphertext);
    if (write_costs_)
      out += ",\"m_kib\":" + std::to_string(m_kib_) + ",\"t\":" + std::to_string(t_);
    return out + "}";
  }

 private:
  std::string salt_ = kSalt;
  std::optional<std::string> stretch_salt_;
  std::uint32_t m_kib_ = 8;
  std::uint32_t t_ = 1;
  bool write_costs_ = true;
  Bytes content_ = crypto::hex_any(kSecret);
};

std::optional<std::string> unlock(const std::string& json,
                                  const std::string& passphrase = "senha secreta") {
  return take(brindamel_vault_unlock(json.c_str(), passphrase.c_str()));
}

// Replaces the cheap costs a Record writes by default.
std::string with_costs(std::string json, std::string_view costs) {
  const std::string cheap = ",\"m_kib\":8,\"t\":1";
  json.replace(json.find(cheap), cheap.size(), costs);
  return json;
}

TEST(Argon2id, MatchesRfc9106Vector) {
  // RFC 9106 section 5.3: Argon2id, 32 KiB, 3 passes, 4 lanes, with secret and associated data.
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associated_data(12, 0x04);
  std::array<std::uint8_t, 32> tag{};
  crypto::argon2id(password, salt, secret, associated_data, /*m_kib=*/32, /*t=*/3, /*lanes=*/4,
                   tag);
  EXPECT_EQ(crypto::to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, MemoryThatCannotBeHadIsAFailureNotACrash) {
  // 4 TiB: no allocator serves it, and the call must come back with a Failure.
  std::array<std::uint8_t, 32> out{};
  EXPECT_THROW(crypto::argon2id(crypto::as_bytes("pw"), crypto::as_bytes(kSalt), {}, {},
                                /*m_kib=*/0xffffffffu, /*t=*/1, /*lanes=*/1, out),
               crypto::Failure);
}

TEST(Vault, LockWritesFreshRecordsThatUnlock) {
  // The only test at the real cost: two locks (one with capital hex and an empty passphrase)
  // and their two unlocks.
  const auto a = take(brindamel_vault_lock(kSecret.c_str(), "correct horse"));
  const auto b = take(brindamel_vault_lock(upper(kSecret).c_str(), ""));
  ASSERT_TRUE(a && b);
  const std::regex shape(R"(\{"salt":"[A-Za-z0-9+/]{22}","nonce":\[(\d{1,3},){11}\d{1,3}\],)"
                         R"("ciphertext":\[(\d{1,3},){47}\d{1,3}\],"m_kib":65536,"t":3\})");
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_TRUE(std::regex_match(*b, shape)) << *b;
  const auto ra = crypto::read_encrypted_vault(*a), rb = crypto::read_encrypted_vault(*b);
  EXPECT_NE(ra.salt, rb.salt);
  EXPECT_NE(ra.nonce, rb.nonce);
  EXPECT_EQ(unlock(*a, "correct horse"), kSecret);
  EXPECT_EQ(unlock(*b, ""), kSecret);
}

TEST(Vault, CostsComeFromTheRecord) {
  EXPECT_EQ(unlock(Record().json()), kSecret);
  EXPECT_EQ(unlock(Record().costs(64, 2).json()), kSecret);
  // Older records carry no costs and were sealed at 19456 KiB and 2 passes.
  const std::string older = Record().costs(19456, 2).costs_left_out().json();
  EXPECT_EQ(unlock(older), kSecret);
  // Only a missing cost takes the default; a null one is a cost of the wrong type.
  const std::string head = older.substr(0, older.size() - 1);
  EXPECT_EQ(unlock(head + ",\"m_kib\":null}"), std::nullopt);
  EXPECT_EQ(unlock(head + ",\"t\":null}"), std::nullopt);
}

TEST(Vault, BoundsOnCostsAndSalt) {
  // Costs that libargon2 would not seal with itself are written over a cheap record.
  const struct {
    const char* name;
    Record record;
    const char* written_costs;
    bool opens;
  } cases[] = {
      {"8 KiB", Record().costs(8, 1), nullptr, true},
      {"10 passes", Record().costs(8, 10), nullptr, true},
      {"11 passes", Record().costs(8, 11), nullptr, false},
      {"8-byte salt that is not base64", Record().salt("!!*senha*"), nullptr, true},
      {"7 KiB", Record(), ",\"m_kib\":7,\"t\":1", false},
      {"0 passes", Record(), ",\"m_kib\":8,\"t\":0", false},
      {"1 GiB + 1 KiB", Record(), ",\"m_kib\":1048577,\"t\":1", false},
      {"7-byte salt", Record().salt("1234567").stretched_with("12345678"), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = c.record.json();
    if (c.written_costs) json = with_costs(json, c.written_costs);
    EXPECT_EQ(unlock(json).has_value(), c.opens);
  }

  // The edges that would cost a gigabyte to try for real.
  EXPECT_NO_THROW(crypto::check_stretch_bounds(1048576, 1, kSalt));
  EXPECT_NO_THROW(crypto::check_stretch_bounds(8, 10, "12345678"));
  EXPECT_THROW(crypto::check_stretch_bounds(1048577, 1, kSalt), crypto::Failure);
  EXPECT_THROW(crypto::check_stretch_bounds(0xffffffffu, 1, kSalt), crypto::Failure);
}

#if defined(VAULT_TEST_ASAN)
std::atomic<int> g_large_allocations{0};
void count_large(const volatile void*, std::size_t size) {
  if (size >= (std::size_t{1} << 20)) ++g_large_allocations;
}
void ignore_free(const volatile void*) {}
#endif

TEST(Vault, OutOfBoundsCostsAreRefusedBeforeAnyWorkingMemory) {
#if defined(VAULT_TEST_ASAN)
  __sanitizer_install_malloc_and_free_hooks(count_large, ignore_free);
  const std::string base = Record().json();
  const std::string records[] = {
      with_costs(base, ",\"m_kib\":1048577,\"t\":1"),
      with_costs(base, ",\"m_kib\":65536,\"t\":11"),
      with_costs(base, ",\"m_kib\":4294967295,\"t\":1"),
  };
  const int before = g_large_allocations.load();
  for (const auto& json : records) EXPECT_EQ(unlock(json), std::nullopt) << json;
  EXPECT_EQ(g_large_allocations.load(), before);
  // The counter does see Argon2id's working memory when a record is in bounds.
  EXPECT_EQ(unlock(Record().costs(2048, 1).json()), kSecret);
  EXPECT_GT(g_large_allocations.load(), before);
#else
  GTEST_SKIP() << "allocation hooks need AddressSanitizer";
#endif
}

TEST(Vault, SaltIsTheTextItself) {
  const Bytes decoded = crypto::base64_decode(kSalt);
  const std::string decoded_text(decoded.begin(), decoded.end());
  EXPECT_EQ(unlock(Record().stretched_with(decoded_text).json()), std::nullopt);
  EXPECT_EQ(unlock(Record().stretched_with(kSalt).json()), kSecret);
}

TEST(Vault, RefusesWrongPassphraseAlteredRecordOrWrongContentSize) {
  const std::string good = Record().json();
  EXPECT_EQ(unlock(good, "senha errada"), std::nullopt);
  EXPECT_EQ(unlock(good, ""), std::nullopt);

  crypto::EncryptedVault record = crypto::read_encrypted_vault(good);
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{47}}) {
    crypto::EncryptedVault changed = record;
    changed.ciphertext[i] ^= 0x80;
    EXPECT_EQ(unlock(crypto::to_json(changed)), std::nullopt) << "ciphertext byte " << i;
  }
  crypto::EncryptedVault changed_nonce = record;
  changed_nonce.nonce[5] ^= 1;
  EXPECT_EQ(unlock(crypto::to_json(changed_nonce)), std::nullopt);
  crypto::EncryptedVault empty = record;
  empty.ciphertext.clear();
  EXPECT_EQ(unlock(crypto::to_json(empty)), std::nullopt);
  crypto::EncryptedVault tag_only = record;
  tag_only.ciphertext.resize(16);
  EXPECT_EQ(unlock(crypto::to_json(tag_only)), std::nullopt);

  // Authentic records whose sealed content is not a 32-byte secret.
  const Bytes secret = crypto::hex_any(kSecret);
  EXPECT_EQ(unlock(Record().content(Bytes(secret.begin(), secret.end() - 1)).json()), std::nullopt);
  Bytes longer = secret;
  longer.push_back(0);
  EXPECT_EQ(unlock(Record().content(longer).json()), std::nullopt);
}

TEST(Vault, ReadsRecordsStrictly) {
  const std::string good = Record().json();
  const std::string head = good.substr(0, good.size() - 1);  // without the closing brace
  const crypto::EncryptedVault parsed = crypto::read_encrypted_vault(good);
  const std::string nonce = [&] {
    std::string s;
    crypto::append_byte_array(s, parsed.nonce);
    return s;
  }();
  const std::string ciphertext = [&] {
    std::string s;
    crypto::append_byte_array(s, parsed.ciphertext);
    return s;
  }();
  auto with = [&](const std::string& salt, const std::string& n, const std::string& c,
                  const std::string& rest) {
    return "{\"salt\":" + salt + ",\"nonce\":" + n + ",\"ciphertext\":" + c + rest + "}";
  };
  const std::string salt = "\"" + kSalt + "\"";
  const std::string nonce_11 = nonce.substr(0, nonce.rfind(',')) + "]";
  const std::string nonce_13 = nonce.substr(0, nonce.size() - 1) + ",0]";
  const std::string nonce_256 = "[256" + nonce.substr(nonce.find(','));
  const struct {
    const char* name;
    std::string json;
  } refused[] = {
      {"repeated key", head + ",\"t\":1}"},
      {"trailing text", good + "x"},
      {"trailing comma", good + ","},
      {"nonce of 11", with(salt, nonce_11, ciphertext, ",\"m_kib\":8,\"t\":1")},
      {"nonce of 13", with(salt, nonce_13, ciphertext, ",\"m_kib\":8,\"t\":1")},
      {"byte 256", with(salt, nonce_256, ciphertext, ",\"m_kib\":8,\"t\":1")},
      {"missing salt", "{\"nonce\":" + nonce + ",\"ciphertext\":" + ciphertext + "}"},
      {"missing ciphertext", "{\"salt\":" + salt + ",\"nonce\":" + nonce + "}"},
      {"salt as number", with("12345678", nonce, ciphertext, ",\"m_kib\":8,\"t\":1")},
      {"ciphertext as text", with(salt, nonce, "\"abc\"", ",\"m_kib\":8,\"t\":1")},
      {"fractional cost", with(salt, nonce, ciphertext, ",\"m_kib\":8.0,\"t\":1")},
      {"exponent cost", with(salt, nonce, ciphertext, ",\"m_kib\":8e0,\"t\":1")},
      {"negative cost", with(salt, nonce, ciphertext, ",\"m_kib\":8,\"t\":-1")},
      {"cost as text", with(salt, nonce, ciphertext, ",\"m_kib\":\"8\",\"t\":1")},
      {"cost past 32 bits", with(salt, nonce, ciphertext, ",\"m_kib\":4294967304,\"t\":1")},
      {"an array", "[" + salt + "]"},
      {"empty text", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unlock(c.json), std::nullopt);
  }
  EXPECT_EQ(brindamel_vault_unlock(nullptr, "senha"), nullptr);
  EXPECT_EQ(brindamel_vault_unlock(good.c_str(), nullptr), nullptr);
  EXPECT_EQ(brindamel_vault_unlock(good.c_str(), "senha\xff"), nullptr);

  // Unknown members, any key order and whitespace are fine.
  EXPECT_EQ(unlock(head + ",\"versao\":{\"x\":[1]}}"), kSecret);
  EXPECT_EQ(unlock(" {\n\"t\" : 1 , \"m_kib\":8,\"ciphertext\":" + ciphertext + ",\"nonce\":" +
                   nonce + ",\"salt\":" + salt + "}\t"),
            kSecret);
}

TEST(Vault, LockRefusesMalformedArgumentsWithNull) {
  // All refused before any stretching.
  const std::string bad_secrets[] = {kSecret.substr(2), kSecret + "00", kSecret.substr(1),
                                     "0x" + kSecret.substr(2), " " + kSecret.substr(1),
                                     kSecret.substr(2) + "zz", ""};
  for (const auto& secret : bad_secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(brindamel_vault_lock(secret.c_str(), "senha"), nullptr);
  }
  EXPECT_EQ(brindamel_vault_lock(nullptr, "senha"), nullptr);
  EXPECT_EQ(brindamel_vault_lock(kSecret.c_str(), nullptr), nullptr);
  EXPECT_EQ(brindamel_vault_lock(kSecret.c_str(), "senha\xff"), nullptr);
}

}  // namespace
