// Cost of the strict JSON reader on inputs a stranger can send: a long array of empty objects and
// a wide object, each to be read (or, under small limits, refused) in well under 100 ms, and the
// largest direct packet, which the transport reads on a worker.
#include "core/strict_json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using brindamel::JsonLimits;
using brindamel::parseStrictJson;

constexpr std::size_t kMiB = 1024 * 1024;

std::string arrayOfEmptyObjects(std::size_t bytes) {
  std::string text = "[";
  while (text.size() < bytes) text += "{},";
  text.back() = ']';
  return text;
}

std::string objectOfKeys(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string directPacket(std::size_t envelopeBytes) {
  return R"({"type":"v2","sender_pubkey":")" + std::string(64, 'a') + R"(","envelope":")" +
         std::string(envelopeBytes, 'e') + R"(","tcp_port":42424})";
}

void run(benchmark::State& state, const std::string& text, const JsonLimits& limits,
         bool accepted) {
  for (auto _ : state) {
    auto value = parseStrictJson(std::string_view(text), limits);
    if (value.has_value() != accepted) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ArrayOfEmptyObjects1MiB(benchmark::State& state) {
  run(state, arrayOfEmptyObjects(kMiB), {}, /*accepted=*/true);
}
BENCHMARK(BM_ArrayOfEmptyObjects1MiB)->Unit(benchmark::kMillisecond);

void BM_ArrayOfEmptyObjects1MiBRefusedBySmallLimits(benchmark::State& state) {
  run(state, arrayOfEmptyObjects(kMiB), {.maxDepth = 4, .maxKeysPerObject = 32, .maxItemsPerArray = 32},
      /*accepted=*/false);
}
BENCHMARK(BM_ArrayOfEmptyObjects1MiBRefusedBySmallLimits)->Unit(benchmark::kMillisecond);

void BM_ObjectOf100000Keys(benchmark::State& state) {
  run(state, objectOfKeys(100000), {}, /*accepted=*/true);
}
BENCHMARK(BM_ObjectOf100000Keys)->Unit(benchmark::kMillisecond);

void BM_DirectPacket16MiB(benchmark::State& state) {
  run(state, directPacket(16 * kMiB - 200), {}, /*accepted=*/true);
}
BENCHMARK(BM_DirectPacket16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
