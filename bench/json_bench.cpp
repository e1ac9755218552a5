// JSON text to document: our reader against RapidJSON's DOM with full
// precision and its UTF-8 checked (ours refuses text that is not UTF-8, as do
// nlohmann-json and simdjson; RapidJSON checks it only when asked),
// nlohmann-json and simdjson's DOM on the same text; and document
// to text: our writer against nlohmann-json's dump of the same document.
// Shapes: 0 and 1 the session documents of 64 KB and 1 MB, 2 an 8 MB wide
// object, 3 a 16 MB integer array, 4 and 5 1 MB of short and of long CJK
// strings, 6 arrays nested 126 deep, 7 4 MB of floats, 8 a 1 MB mix of the
// kind a social feed sends (objects of users and posts, numbers, booleans,
// nulls, links, escaped text).
//
// The documents look like what the program stores and exchanges: sessions
// with titles and messages, message parts, answer variants with numbers,
// texts in several scripts with escapes, nested a few levels deep. They are
// made from a fixed seed, so every run reads the same bytes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace {

// A small fixed-seed generator; the standard distributions differ between
// library versions, so the document is made from raw draws.
class Draw {
  public:
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_ >> 33;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

  private:
    std::uint64_t state_ = 0x5eed;
};

// Words as they appear inside JSON string literals: some need no escape,
// some are CJK, emoji or accented text written raw, some carry escapes.
// clang-format off
constexpr std::string_view words[] = {
    // ASCII that needs no escape
    "the", "selected", "text", "summarise", "translate", "please", "answer", "model", "window",
    "capture", "paragraph", "function", "return", "value", "error", "because", "which", "<p>html</p>",
    // raw UTF-8: Chinese, Japanese, Korean, Russian, accented Latin, an emoji
    "\xe4\xb8\xad\xe6\x96\x87", "\xe7\xbf\xbb\xe8\xaf\x91", "\xe6\x80\xbb\xe7\xbb\x93\xe4\xb8\x80\xe4\xb8\x8b",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "caf\xc3\xa9", "na\xc3\xafve", "\xf0\x9f\x98\x80",
    // escapes, including \u forms and a surrogate pair
    "\\n", "\\t", "\\\"quoted\\\"", "C:\\\\Users\\\\me", "a\\/b", "x = 1;\\n", "\\u00e9t\\u00e9",
    "\\ud83d\\ude80",
};
// clang-format on

void append_words(std::string& out, Draw& d, std::size_t count) {
    out += '"';
    for (std::size_t i = 0; i < count; ++i) {
        if (i) {
            out += ' ';
        }
        out += words[d.below(std::size(words))];
    }
    out += '"';
}

void append_uuid(std::string& out, Draw& d) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out += '-';
        }
        out += hex[d.below(16)];
    }
    out += '"';
}

void append_message(std::string& out, Draw& d, std::int64_t at_ms) {
    const bool user = d.chance(50);
    out += R"({"id":)";
    append_uuid(out, d);
    out += R"(,"role":")";
    out += user ? "user" : "assistant";
    out += R"(","content":[)";
    const std::size_t parts = 1 + d.below(3);
    for (std::size_t p = 0; p < parts; ++p) {
        if (p) {
            out += ',';
        }
        if (d.chance(85)) {
            out += R"({"type":"text","text":)";
            append_words(out, d, 3 + d.below(60));
            out += '}';
        } else {
            out += R"({"type":"image_url","image_url":{"url":"https://example.test/img/)";
            out += std::to_string(d.next() % 100000);
            out += R"(.png","detail":"auto"}})";
        }
    }
    out += R"(],"createdAtMs":)";
    out += std::to_string(at_ms);
    if (!user) {
        out += R"(,"variants":[)";
        const std::size_t variants = 1 + d.below(2);
        for (std::size_t v = 0; v < variants; ++v) {
            if (v) {
                out += ',';
            }
            out += R"({"model":"chat-model-)";
            out += std::to_string(3 + d.below(3));
            out += R"(","text":)";
            append_words(out, d, 10 + d.below(80));
            out += R"(,"tokens":)";
            out += std::to_string(d.below(4000));
            out += R"(,"latency":)";
            out += std::to_string(d.below(100000) / 1000.0);
            out += R"(,"temperature":0.7,"finished":true,"error":null})";
        }
        out += ']';
    }
    out += '}';
}

void append_session(std::string& out, Draw& d, std::int64_t& clock) {
    out += R"({"id":)";
    append_uuid(out, d);
    out += R"(,"title":)";
    append_words(out, d, 2 + d.below(6));
    out += R"(,"createdAtMs":)";
    out += std::to_string(clock);
    out += R"(,"pinned":)";
    out += d.chance(10) ? "true" : "false";
    out += R"(,"modelProfileId":)";
    if (d.chance(30)) {
        out += "null";
    } else {
        append_uuid(out, d);
    }
    out += R"(,"tags":[)";
    const std::size_t tags = d.below(4);
    for (std::size_t t = 0; t < tags; ++t) {
        if (t) {
            out += ',';
        }
        append_words(out, d, 1);
    }
    out += R"(],"source":{"application":{"name":"editor","processId":)";
    out += std::to_string(1000 + d.below(60000));
    out += R"(,"bounds":[)";
    out += std::to_string(d.below(1920)) + "," + std::to_string(d.below(1080)) + ",-12,3.5";
    out += R"(]}},"messages":[)";
    const std::size_t messages = 1 + d.below(8);
    for (std::size_t m = 0; m < messages; ++m) {
        if (m) {
            out += ',';
        }
        clock += 1000 + static_cast<std::int64_t>(d.below(90000));
        append_message(out, d, clock);
    }
    out += R"(],"updatedAtMs":)";
    out += std::to_string(clock);
    out += '}';
}

// A document of about `size` bytes: {"version":1,"sessions":[...]}.
const std::string& document(std::size_t size) {
    static std::map<std::size_t, std::string> made;
    auto [it, fresh] = made.try_emplace(size);
    if (!fresh) {
        return it->second;
    }
    std::string& out = it->second;
    out.reserve(size + 4096);
    Draw d;
    std::int64_t clock = 1700000000000;
    out += R"({"version":1,"sessions":[)";
    for (bool first = true; out.size() + 2 < size; first = false) {
        if (!first) {
            out += ',';
        }
        append_session(out, d, clock);
    }
    out += "]}";
    return out;
}

// The shapes of the table: the documents above, and the shapes where a
// reader's weak spots show (wide containers, text in one script, depth).
enum Shape : std::int64_t {
    Sessions64k,
    Sessions1m,
    WideObject8m,
    IntegerArray16m,
    ShortCjkStrings1m,
    LongCjkStrings1m,
    Nested126Deep,
    Floats4m,
    FeedMix1m,
};

constexpr std::string_view cjk =
    "\xe4\xbc\x9a\xe8\xae\xae\xe8\xae\xb0\xe5\xbd\x95\xe7\xbf\xbb\xe8\xaf\x91";

std::string make_shape(Shape shape) {
    std::string out;
    switch (shape) {
        case Sessions64k:
            return document(64 << 10);
        case Sessions1m:
            return document(1 << 20);
        case WideObject8m: {
            out = "{";
            for (long i = 0; out.size() < (8u << 20); ++i)
                out += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i * 7);
            return out + "}";
        }
        case IntegerArray16m: {
            out = "[";
            Draw d;
            for (long i = 0; out.size() < (16u << 20); ++i)
                out += (i ? "," : "") + std::to_string(d.next());
            return out + "]";
        }
        case ShortCjkStrings1m: {
            out = "[";
            for (long i = 0; out.size() < (1u << 20); ++i)
                out += std::string(i ? "," : "") + "\"" +
                       std::string(cjk.substr(0, 3 * (1 + i % 6))) + "\"";
            return out + "]";
        }
        case LongCjkStrings1m: {
            out = "[";
            std::string text;
            while (text.size() < 16000)
                text += cjk;
            for (long i = 0; out.size() < (1u << 20); ++i)
                out += std::string(i ? "," : "") + "\"" + text + "\"";
            return out + "]";
        }
        case Floats4m: {
            out = "[";
            Draw d;
            char number[64];
            for (long i = 0; out.size() < (4u << 20); ++i) {
                const double v = static_cast<double>(static_cast<std::int64_t>(d.next()) -
                                                     (std::int64_t{1} << 30)) /
                                 static_cast<double>(1 + d.below(100000));
                std::snprintf(number, sizeof number, "%.17g", v);
                out += (i ? "," : "");
                out += number;
            }
            return out + "]";
        }
        case FeedMix1m: {
            out = "{\"statuses\":[";
            Draw d;
            for (long i = 0; out.size() < (1u << 20); ++i) {
                out += (i ? "," : "");
                out += R"({"created_at":"Sun Aug 31 00:29:15 +0000 2014","id":)" +
                       std::to_string(505874924095815681 + i) + R"(,"text":)";
                append_words(out, d, 5 + d.below(20));
                out +=
                    R"(,"truncated":false,"entities":{"hashtags":[],"urls":[{"url":"https://t.example/)" +
                    std::to_string(d.below(99999)) + R"(","indices":[)" +
                    std::to_string(d.below(140)) + "," + std::to_string(d.below(140)) +
                    R"(]}]},"user":{"id":)" + std::to_string(d.next()) + R"(,"name":)";
                append_words(out, d, 2);
                out +=
                    R"(,"followers_count":)" + std::to_string(d.below(100000)) + R"(,"verified":)" +
                    (d.chance(5) ? "true" : "false") +
                    R"(,"profile_color":"C0DEED","lang":"ja","utc_offset":null},"geo":null,"retweet_count":)" +
                    std::to_string(d.below(1000)) + R"(,"favorited":false,"score":)" +
                    std::to_string(d.below(10000) / 100.0) + "}";
            }
            return out + "]}";
        }
        case Nested126Deep: {
            out = "[";
            for (long i = 0; out.size() < (1u << 20); ++i)
                out += (i ? "," : "") + std::string(125, '[') + std::to_string(i) +
                       std::string(125, ']');
            return out + "]";
        }
    }
    return out;
}

const std::string& shape_text(std::int64_t shape) {
    static std::map<std::int64_t, std::string> made;
    auto [it, fresh] = made.try_emplace(shape);
    if (fresh)
        it->second = make_shape(static_cast<Shape>(shape));
    return it->second;
}

void velnara_parse(benchmark::State& state) {
    const std::string& text = shape_text(state.range(0));
    if (!velnara::json::parse(text)) {
        state.SkipWithError("the document does not parse");
    }
    for (auto _ : state) {
        auto doc = velnara::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void rapidjson_parse(benchmark::State& state) {
    const std::string& text = shape_text(state.range(0));
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
            text.data(), text.size());
        if (doc.HasParseError())
            state.SkipWithError("the document does not parse");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// simdjson: the practical limit of a reader (it builds its tape, not a DOM of nodes).
void simdjson_parse(benchmark::State& state) {
    const std::string& text = shape_text(state.range(0));
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    for (auto _ : state) {
        simdjson::dom::element doc;
        if (parser.parse(padded).get(doc) != simdjson::SUCCESS)
            state.SkipWithError("the document does not parse");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Document to text, each writer from its own reader's document of the same text.
void velnara_write(benchmark::State& state) {
    const std::string& text = shape_text(state.range(0));
    const auto doc = velnara::json::parse(text);
    for (auto _ : state) {
        std::string out = velnara::json::to_text(*doc);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_dump(benchmark::State& state) {
    const std::string& text = shape_text(state.range(0));
    const auto doc = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state) {
    const std::string& text = shape_text(state.range(0));
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each repetition starts from a heap the other reader's documents no longer
// shape: what one reader freed is consolidated and handed back first.
void fresh_heap(const benchmark::State&) {
    malloc_trim(0);
}

void shapes(benchmark::internal::Benchmark* b) {
    b->ArgName("shape")
        ->DenseRange(Sessions64k, FeedMix1m)
        ->Unit(benchmark::kMillisecond)
        ->Setup(fresh_heap);
}

BENCHMARK(velnara_parse)->Apply(shapes);
BENCHMARK(rapidjson_parse)->Apply(shapes);
BENCHMARK(nlohmann_parse)->Apply(shapes);
BENCHMARK(simdjson_parse)->Apply(shapes);
BENCHMARK(velnara_write)->Apply(shapes);
BENCHMARK(nlohmann_dump)->Apply(shapes);

}  // namespace

// Both readers run under the C library's own heap settings, as the program does.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
