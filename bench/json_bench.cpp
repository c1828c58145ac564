// The reader of outside JSON against a bare simdjson parse that builds the same nlohmann value,
// over 1,000 message records as a chat history holds them: the reader's own work (the padded
// copy, the nesting limit, the kinds of numbers) should cost at most 1.2x the bare parse.
#include "orvanta_core/json.hpp"

#include "ratio.hpp"

#include <simdjson.h>

#include <cstdio>
#include <string>

namespace {

using nlohmann::json;

// records writes n message records of about fifteen members, some with a file's metadata.
std::string records(int n) {
  static const char* const kTexts[] = {
      "Привет! Как дела? Созвонимся вечером?",
      "ok, see you at 7",
      "Отправляю документы по проекту — посмотри, пожалуйста, раздел «Сроки» и приложение Б.",
      "👍",
      "Встреча перенесена на четверг, 15:30. Zoom: https://example.org/j/123456",
  };
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    json r = json::object();
    r["id"] = 100000 + i;
    // The product is taken before the remainder: i = 13 gives 102947 % 100003 = 2944. 100003 is
    // prime, so ids stay distinct for fewer than that many records, and the product fits a 32-bit
    // int up to i = 271181.
    r["msg_group_id"] = "g-" + std::to_string(7919 * i % 100003) + "-c0ffee";
    r["from"] = i % 3 == 0 ? "алиса" : "bob";
    r["to"] = i % 3 == 0 ? "bob" : "алиса";
    r["sender_device_id"] = "d41d8cd98f00b204e9800998ecf8427e";
    r["timestamp"] = 1'700'000'000'000LL + 37'113LL * i;
    // Both arms are wrapped in json because a number and nullptr have no common type for the
    // conditional.
    r["edited_at"] = i % 7 == 0 ? json(1'700'000'500'000LL + i) : json(nullptr);
    r["text"] = kTexts[i % 5];
    r["type"] = i % 10 == 0 ? "file" : "text";
    r["reply_to"] = i % 4 == 0 ? json(100000 + i - 1) : json(nullptr);
    r["read"] = i % 2 == 0;
    r["delivered"] = true;
    // Cycles through 0, -1, -2, -3, -4, the only negative numbers in the text, so this member is
    // what exercises the signed result in bare_value.
    r["offset"] = -(i % 5);
    // nlohmann turns a braced list into an object when each element is a pair that starts with a
    // string, so this is an object of two arrays, one with two names and one with a single name.
    r["reactions"] = i % 6 == 0 ? json{{"👍", {"bob", "алиса"}}, {"❤", {"bob"}}} : json::object();
    // The same test as for "type" above, so 100 of 1,000 records carry this nested object. Its
    // ratio is the only fractional number in the text and the only one to reach the DOUBLE case.
    if (i % 10 == 0) {
      r["file"] = {{"name", "отчёт-" + std::to_string(i) + ".pdf"},
                   {"size", 1'048'576 + i},
                   {"mime", "application/pdf"},
                   {"file_id", "f-" + std::to_string(i)},
                   {"base_nonce", "q83vEjRWeJq83vEj"},
                   {"chunk_size", 262144},
                   {"ratio", 0.75},
                   {"thumb", {{"w", 320}, {"h", 240}}}};
    }
    list.push_back(std::move(r));
  }
  return list.dump();
}

// bare_value builds the nlohmann value of a simdjson element the straightforward way.
json bare_value(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      json out = json::array();
      for (simdjson::dom::element item : e.get_array()) out.push_back(bare_value(item));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      json out = json::object();
      for (simdjson::dom::key_value_pair field : e.get_object()) {
        // Assigning through operator[] means that the last value wins when a key is repeated.
        out[std::string(field.key)] = bare_value(field.value);
      }
      return out;
    }
    case simdjson::dom::element_type::INT64: {
      // simdjson reports any integer that fits in int64 as INT64, while nlohmann's own parser
      // stores non-negative ones as unsigned. Hence 7 becomes unsigned and -4 stays signed; UINT64
      // below is left for values above the int64 maximum.
      const std::int64_t v = e.get_int64();
      return v >= 0 ? json(static_cast<std::uint64_t>(v)) : json(v);
    }
    case simdjson::dom::element_type::UINT64:
      return json(std::uint64_t(e.get_uint64()));
    case simdjson::dom::element_type::DOUBLE:
      return json(double(e.get_double()));
    case simdjson::dom::element_type::STRING:
      return json(std::string(std::string_view(e.get_string())));
    case simdjson::dom::element_type::BOOL:
      return json(bool(e.get_bool()));
    case simdjson::dom::element_type::NULL_VALUE:
      return json(nullptr);
  }
  return json();
}

// Built on the first call and kept, so the benchmarks here read identical bytes and the references
// they hold stay valid.
const std::string& history() {
  static const std::string text = records(1000);
  return text;
}

void BM_JsonReadOurs(benchmark::State& state) {
  const std::string& text = history();
  for (auto _ : state) {
    auto v = orvanta_core::json::parse(text);
    // SkipWithError does not leave the loop by itself, so the break is needed before *v is read.
    if (!v) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The reference: a parser kept across iterations and a text already padded.
void BM_JsonReadBareSimdjson(benchmark::State& state) {
  const simdjson::padded_string text(history());
  simdjson::dom::parser parser;
  // Built before the loop, so this parse is not in the measured time.
  const json expected = *orvanta_core::json::parse(history());
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    // root points into the parser's document, which the next parse replaces, so the value has to
    // be built within the same iteration.
    json v = bare_value(root);
    benchmark::DoNotOptimize(v);
  }
  // Checked after the loop, when the timer has stopped: the ratio means something only if both
  // sides build equal values.
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || bare_value(root) != expected) {
    state.SkipWithError("the reader and the bare parse disagree");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// nlohmann's own parser, for reading the numbers.
void BM_JsonReadNlohmann(benchmark::State& state) {
  const std::string& text = history();
  for (auto _ : state) {
    json v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_JsonReadOurs)->Repetitions(5)->MinTime(0.1);
BENCHMARK(BM_JsonReadBareSimdjson)->Repetitions(5)->MinTime(0.1);
BENCHMARK(BM_JsonReadNlohmann)->Repetitions(3)->MinTime(0.1);

// The strings are the names BENCHMARK registers for the functions, so renaming a function means
// changing them too.
ORVANTA_RATIO("json_read_1000", "BM_JsonReadOurs", "BM_JsonReadBareSimdjson", 1.2);
ORVANTA_RATIO("json_read_1000_nlohmann", "BM_JsonReadNlohmann", "BM_JsonReadBareSimdjson", 0);

}  // namespace

ORVANTA_BENCH_MAIN();
