/*
 * Turns the command line into an Options value, or into a message and exit code when the program
 * should not go on. Arguments are read in one pass: options with their own form of check have a
 * branch each, while plain numeric ones go through a table of ranges whose entries point into the
 * Options being filled. The first bad argument ends the parse, and requirements that span options
 * are checked after the loop. The address normaliser is also used by the server on peer addresses
 * and X-Forwarded-For entries, so both sides compare the same spelling.
 */
#include "options.h"

#include <limits>
#include <map>

#include <boost/asio/ip/address.hpp>

#include "text.h"
#include "turn_credentials.h"

namespace brindamel::relay {
namespace {

// Leaves the options empty and sets exit code 2, which makes main print the message to stderr and
// return that code.
ParsedOptions fail(std::string message) {
  return {std::nullopt, 2, std::move(message) + "\nUse --help para ver as opções.\n"};
}

// HOST:PORT, with IPv6 hosts in square brackets.
bool parseListen(const std::string& text, Options& out) {
  // Both are cut out of the text first and checked together at the end, so a rejected value leaves
  // `out` untouched.
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test comes before the index, so text ending at the bracket is refused without
    // reading past it. With "[::1]:8080", close is 4, text[5] must be the colon, and the port
    // starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port. The host is not checked as an address here:
    // Server::listen resolves it as a name when it does not parse as one.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Port 0 passes, since it asks the system for a free port. The upper bound makes the cast to 16
  // bits below lossless.
  const auto value = parseNonNegative(port);
  if (host.empty() || !value || *value > 65535) return false;
  out.listenHost = host;
  out.listenPort = static_cast<std::uint16_t>(*value);
  return true;
}

}  // namespace

std::optional<std::string> normaliseAddress(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports bad text through `ec` instead of throwing, so text
  // sent by a client ends as nullopt.
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  // Printing the parsed address gives one spelling per address, which matters because trusted
  // proxies and connection counts are looked up by string.
  return address.to_string();
}

std::string helpText() {
  // A default-constructed Options supplies the numbers shown as defaults, so the help follows any
  // change made in options.h.
  const Options d;
  auto n = [](std::int64_t v) { return std::to_string(v); };
  return "Uso: brindamel-relay --listen HOST:PORT --data-dir DIR [opções]\n"
         "\n"
         "Relay do Brindamel (protocolo 2): caixas de correio, arquivos grandes, salas de voz\n"
         "e credenciais TURN.\n"
         "\n"
         "Opções:\n"
         "  --listen HOST:PORT          endereço e porta de escuta (obrigatório; porta 0 escolhe\n"
         "                              uma porta livre; IPv6 entre colchetes)\n"
         "  --data-dir DIR              pasta dos dados (obrigatório; criada se faltar)\n"
         "  --deposit-token TOKEN       exige este token em \"X-Brindamel-Token\" nos depósitos\n"
         "                              e no envio de arquivos (1 a 256 caracteres)\n"
         "  --public-url URL            endereço público do relay, mostrado no início\n"
         "  --max-envelope-bytes N      tamanho máximo de um envelope (padrão " + n(d.maxEnvelopeBytes) + ")\n"
         "  --max-envelope-ttl S        vida máxima de um envelope em segundos (padrão " + n(d.maxEnvelopeTtlSeconds) + ")\n"
         "  --max-blob-bytes N          tamanho máximo de um arquivo grande (padrão " + n(d.maxBlobBytes) + ")\n"
         "  --max-blob-parts N          partes por arquivo grande (padrão " + n(d.maxBlobParts) + ")\n"
         "  --blob-storage-bytes N      espaço total para arquivos grandes (padrão " + n(d.blobStorageBytes) + ")\n"
         "  --blob-daily-quota N        bytes de arquivos por endereço de cliente por dia (padrão " + n(d.blobDailyQuotaBytes) + ")\n"
         "  --blob-ttl S                vida de um arquivo grande em segundos (padrão " + n(d.blobTtlSeconds) + ")\n"
         "  --sweep-interval S          intervalo da limpeza de dados vencidos (padrão " + n(d.sweepIntervalSeconds) + ")\n"
         "  --max-mailbox-envelopes N   envelopes guardados por caixa (padrão " + n(d.maxMailboxEnvelopes) + ")\n"
         "  --max-mailbox-bytes N       bytes de envelopes guardados por caixa (padrão " + n(d.maxMailboxBytes) + ")\n"
         "  --envelope-storage-bytes N  espaço total para envelopes (padrão " + n(d.envelopeStorageBytes) + ")\n"
         "  --max-connections-per-address N\n"
         "                              conexões abertas por endereço de cliente (padrão " + n(d.maxConnectionsPerAddress) + ")\n"
         "  --max-inflight-bytes N      bytes de requisições e respostas em memória ao mesmo tempo\n"
         "                              (padrão " + n(d.maxInflightBytes) + ")\n"
         "  --trusted-proxy ADDR        proxy confiável (repetível): só nas conexões vindas dele o\n"
         "                              último endereço de X-Forwarded-For vale como o do cliente\n"
         "  --max-room-watchers N       conexões só de observação por sala de voz (padrão " + n(d.maxRoomWatchers) + ")\n"
         "  --max-room-sockets-per-address N\n"
         "                              conexões de salas de voz por endereço de cliente (padrão " + n(d.maxRoomSocketsPerAddress) + ")\n"
         "  --room-idle-timeout S       fecha a conexão de sala sem nada recebido por S segundos\n"
         "                              (padrão " + n(d.roomIdleSeconds) + ")\n"
         "  --turn-secret-file FILE     segredo compartilhado com o servidor TURN (use-auth-secret);\n"
         "                              com --turn-url, ativa POST /v2/media/turn\n"
         "  --turn-url URL              endereço stun:, turn: ou turns: entregue aos clientes\n"
         "                              (repetível)\n"
         "  --turn-ttl S                validade das credenciais TURN, até 86400 (padrão " + n(d.turnTtlSeconds) + ")\n"
         "  --threads N                 threads de rede (padrão: uma por núcleo)\n"
         "  --help                      mostra esta ajuda\n"
         "\n"
         "Durações (S) vão até " + n(kMaxDurationSeconds) + " segundos (dez anos).\n"
         "Quando aceita conexões, escreve \"listening on HOST:PORT\" na saída padrão.\n"
         "SIGTERM ou SIGINT encerram o relay de forma limpa.\n";
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool haveListen = false;

  // `target` points into the local `o`, so a table entry is usable only while this call runs.
  struct Limit {
    std::int64_t* target;
    std::int64_t minimum;
    // Durations become milliseconds and deadlines; past ten years they would overflow.
    std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
  };
  // Entries without a third value keep the type's largest number as their maximum. A minimum of 0
  // lets the blob storage and daily quota be set to zero, while the others need at least 1.
  const std::map<std::string, Limit> limits = {
      {"--max-envelope-bytes", {&o.maxEnvelopeBytes, 1}},
      {"--max-envelope-ttl", {&o.maxEnvelopeTtlSeconds, 1, kMaxDurationSeconds}},
      {"--max-blob-bytes", {&o.maxBlobBytes, 1}},
      {"--max-blob-parts", {&o.maxBlobParts, 1}},
      {"--blob-storage-bytes", {&o.blobStorageBytes, 0}},
      {"--blob-daily-quota", {&o.blobDailyQuotaBytes, 0}},
      {"--blob-ttl", {&o.blobTtlSeconds, 1, kMaxDurationSeconds}},
      {"--sweep-interval", {&o.sweepIntervalSeconds, 1, kMaxDurationSeconds}},
      {"--max-mailbox-envelopes", {&o.maxMailboxEnvelopes, 1}},
      {"--max-mailbox-bytes", {&o.maxMailboxBytes, 1}},
      {"--envelope-storage-bytes", {&o.envelopeStorageBytes, 1}},
      {"--max-connections-per-address", {&o.maxConnectionsPerAddress, 1}},
      {"--max-inflight-bytes", {&o.maxInflightBytes, 1}},
      {"--max-room-watchers", {&o.maxRoomWatchers, 1}},
      {"--max-room-sockets-per-address", {&o.maxRoomSocketsPerAddress, 1}},
      {"--room-idle-timeout", {&o.roomIdleSeconds, 1, 3600}},
      // Credentials outliving a day would make a leaked one worth keeping.
      {"--turn-ttl", {&o.turnTtlSeconds, 60, 86400}},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may contain more of them: "--public-url=a=b" gives the
    // name "--public-url" and the value "a=b". Arguments that do not start with "--" are left
    // whole.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Tested before a value is required, so it works as the last argument. It also skips the
    // checks after the loop, though an error in an earlier argument is reported first.
    if (name == "--help" || name == "-h") return {std::nullopt, 0, helpText()};
    if (!value) {
      // The name has not been matched yet, so an unknown option in last place ends up here too;
      // hence the wording covers both cases.
      if (i + 1 >= args.size()) return fail("Opção sem valor ou desconhecida: " + name);
      // Takes the next argument whatever it looks like, even one starting with "--", and moves the
      // index so that the loop does not read it again as a name.
      value = args[++i];
    }
    if (name == "--listen") {
      // A repeated option replaces the earlier value, except for --trusted-proxy and --turn-url,
      // which add to their lists.
      if (!parseListen(*value, o)) return fail("Endereço de escuta inválido: " + *value);
      haveListen = true;
    } else if (name == "--data-dir") {
      if (value->empty()) return fail("--data-dir não pode ser vazio");
      o.dataDir = *value;
    } else if (name == "--deposit-token") {
      if (value->empty() || value->size() > 256) {
        return fail("O token de depósito deve ter de 1 a 256 caracteres");
      }
      o.depositToken = *value;
    } else if (name == "--public-url") {
      o.publicUrl = *value;
    } else if (name == "--trusted-proxy") {
      const auto address = normaliseAddress(*value);
      if (!address) return fail("Endereço de proxy inválido: " + *value);
      // Stored in normalised form because the server looks up the equally normalised peer address
      // in this set by exact string.
      o.trustedProxies.push_back(*address);
    } else if (name == "--turn-secret-file") {
      if (value->empty()) return fail("--turn-secret-file não pode ser vazio");
      o.turnSecretFile = *value;
    } else if (name == "--turn-url") {
      if (!TurnCredentials::isIceUrl(*value)) {
        return fail("Endereço TURN inválido (use stun:, turn: ou turns:): " + *value);
      }
      o.turnUrls.push_back(*value);
    } else if (name == "--threads") {
      const auto v = parseNonNegative(*value);
      // Zero is refused here; leaving the option out keeps the default 0, which main turns into
      // one thread per hardware thread. The range is checked before the narrowing to int.
      if (!v || *v < 1 || *v > 256) return fail("Número de threads inválido: " + *value);
      o.threads = static_cast<int>(*v);
    } else if (auto it = limits.find(name); it != limits.end()) {
      const auto v = parseNonNegative(*value);
      // Both bounds are inclusive: for --turn-ttl, 59 fails while 60 and 86400 pass. The target is
      // written only after this check.
      if (!v || *v < it->second.minimum || *v > it->second.maximum) return fail("Valor inválido para " + name + ": " + *value);
      *it->second.target = *v;
    } else {
      return fail("Opção desconhecida: " + name);
    }
  }
  // A flag is needed because the listen host and port have usable defaults, so their values cannot
  // show whether the option was given.
  if (!haveListen) return fail("Falta --listen HOST:PORT");
  if (o.dataDir.empty()) return fail("Falta --data-dir DIR");
  // The two sides differ exactly when one of the pair is present without the other. Neither being
  // given is valid and leaves TURN off.
  if (o.turnSecretFile.empty() != o.turnUrls.empty()) {
    return fail("--turn-secret-file e --turn-url devem vir juntos");
  }
  // Copies `o` into the result, so the caller's options do not depend on the table or the locals
  // it points to.
  return {o, 0, {}};
}

}  // namespace brindamel::relay
