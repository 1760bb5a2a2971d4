/*
 * Builds the JSON answer that hands a client its STUN and TURN addresses, with a fresh credential
 * for the TURN ones. The constructor sorts the addresses into two lists, and issue writes one
 * entry for each list that is not empty, signing a new username through credentialFor. Nothing is
 * stored per credential, as the expiry travels inside the username. isIceUrl and readSecretFile
 * are static, so configuration can be checked before an object exists.
 */
#include "turn_credentials.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "hub.h"
#include "text.h"

namespace brindamel::relay {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void appendUrls(std::string& out, const std::vector<std::string>& urls) {
  out += "\"urls\":[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, urls[i]);
  }
  out.push_back(']');
}

}  // namespace

TurnCredentials::TurnCredentials(std::string secret, std::vector<std::string> urls, std::int64_t ttlSeconds)
    : _secret(std::move(secret)), _ttlSeconds(ttlSeconds) {
  // Whatever does not start with "stun:" lands in the TURN list, so addresses should have passed
  // isIceUrl beforehand.
  for (auto& url : urls) {
    (startsWith(url, "stun:") ? _stun : _turn).push_back(std::move(url));
  }
}

bool TurnCredentials::isIceUrl(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"stun:", "turn:", "turns:"}) {
    if (startsWith(url, scheme)) rest = url.substr(scheme.size());
  }
  // rest is still empty when no scheme matched as well as when nothing follows the scheme, so one
  // test covers both.
  if (rest.empty() || url.size() > 512) return false;
  for (const char c : url) {
    // As a signed char, a byte from 0x80 up would be negative and fail the test for blanks;
    // unsigned, it passes.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string TurnCredentials::credentialFor(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &macLen);
  // EVP_EncodeBlock also writes a terminating NUL, which its return value leaves out. For a
  // 20-byte SHA-1 MAC this reserves 4 * 7 + 1 = 29 bytes, and the resize below cuts them to 28
  // characters.
  std::string out(4 * ((macLen + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(macLen));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string TurnCredentials::issue(std::int64_t nowSeconds) const {
  std::string body = "{\"iceServers\":[";
  if (!_stun.empty()) {
    body.push_back('{');
    appendUrls(body, _stun);
    body.push_back('}');
  }
  if (!_turn.empty()) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) std::abort();  // no randomness: nothing is safe to hand out
    // At nowSeconds 1000 with a ttl of 600 the username is "1600:" and 16 hex digits. The random
    // part keeps two answers from the same second apart.
    const std::string username = std::to_string(nowSeconds + _ttlSeconds) + ":" +
                                 encodeHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    if (!_stun.empty()) body.push_back(',');
    body.push_back('{');
    appendUrls(body, _turn);
    body += ",\"username\":";
    appendJsonString(body, username);
    body += ",\"credential\":";
    appendJsonString(body, credentialFor(_secret, username));
    body.push_back('}');
  }
  body += "],\"ttl\":" + std::to_string(_ttlSeconds) + "}";
  return body;
}

std::optional<std::string> TurnCredentials::readSecretFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "não foi possível ler " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string secret = text.str();
  // Only the end is trimmed; blanks at the start stay part of the secret. A file of nothing but
  // blanks ends up empty and is refused below.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ' ||
                             secret.back() == '\t')) {
    secret.pop_back();
  }
  if (secret.empty()) {
    error = path + " não contém um segredo";
    return std::nullopt;
  }
  return secret;
}

}  // namespace brindamel::relay
