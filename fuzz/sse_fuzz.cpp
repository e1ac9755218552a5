// Arbitrary bytes as a text/event-stream body. The first byte picks how the
// rest is cut into reads; the same body read whole and read in those pieces
// must give the same events and failures, through next() and next_view()
// alike, with the default size limit and with a small one. A reader that
// leaves data lines to its caller gives the same items as long as the body
// is UTF-8, and data that is not only where the other reader stops.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "services/ai/sse_decoder.hpp"

namespace {

using velnara::ai::SseDataCheck;
using velnara::ai::SseDecoder;
using velnara::ai::SseItem;
using velnara::fuzz::check;

std::string describe(SseItem::Kind kind, std::string_view type, std::string_view data,
                     std::string_view id, const std::optional<std::uint64_t>& retry) {
    std::string out = std::to_string(static_cast<int>(kind));
    if (kind == SseItem::Kind::Event) {
        out += '|';
        out += type;
        out += '|';
        out += data;
        out += '|';
        out += id;
        out += '|';
        out += retry ? std::to_string(*retry) : "-";
    }
    return out;
}

// Every item the body gives, read in pieces whose sizes cycle through `cuts`.
std::vector<std::string> decode(std::string_view body, const std::vector<std::size_t>& cuts,
                                bool views, std::size_t limit,
                                SseDataCheck data_check = SseDataCheck::ByDecoder) {
    SseDecoder decoder(limit, data_check);
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
        const std::size_t n = cuts[i % cuts.size()];
        decoder.feed(body.substr(at, n));
        at += n;
        if (views) {
            while (auto item = decoder.next_view())
                out.push_back(describe(item->kind, item->event.type, item->event.data,
                                       item->event.last_event_id, item->event.retry));
        } else {
            while (auto item = decoder.next())
                out.push_back(describe(item->kind, item->event.type, item->event.data,
                                       item->event.last_event_id, item->event.retry));
        }
    }
    check(out.empty() || out.back().front() == '0' || decoder.closed(),
          "a failure did not close the reader");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::size_t> cuts;
    for (unsigned bits = data[0], i = 0; i < 4; ++i, bits >>= 2)
        cuts.push_back(1 + (bits & 3) * (1 + i * 3));  // reads of 1 to 19 bytes
    const std::vector<std::size_t> whole{body.size() + 1};

    for (std::size_t limit : {velnara::ai::sse_size_limit, std::size_t{32}}) {
        const std::vector<std::string> reference = decode(body, whole, false, limit);
        check(decode(body, cuts, false, limit) == reference, "reads in pieces give other items",
              body);
        check(decode(body, cuts, true, limit) == reference, "views in pieces give other items",
              body);
        check(decode(body, whole, true, limit) == reference, "views give other items", body);

        const std::vector<std::string> by_reader =
            decode(body, cuts, true, limit, SseDataCheck::ByReader);
        const std::string invalid = std::to_string(static_cast<int>(SseItem::Kind::InvalidUtf8));
        if (reference.empty() || reference.back() != invalid) {
            check(by_reader == reference, "leaving data to the caller changes valid items", body);
        } else {
            // Up to where the checking reader failed, the other one gave the same.
            check(by_reader.size() >= reference.size() - 1 &&
                      std::equal(reference.begin(), reference.end() - 1, by_reader.begin()),
                  "leaving data to the caller changes the items before a failure", body);
        }
    }
    return 0;
}
