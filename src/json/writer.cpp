#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/parser.hpp"
#include "json/scan.hpp"
#include "json/value.hpp"

namespace velnara::json {

namespace {

// Text gathered in a small buffer and handed to the string in blocks: a JSON
// text is mostly pieces of a few bytes, each of which would otherwise be a
// separate append with its own check for room.
class Sink {
  public:
    explicit Sink(std::string& out) : out_(out) {}
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c) {
        if (used_ == sizeof buf_)
            flush();
        buf_[used_++] = c;
    }
    void put(const char* p, std::size_t n) {
        if (n > sizeof buf_ - used_) {
            flush();
            if (n > sizeof buf_ / 2) {
                out_.append(p, n);
                return;
            }
        }
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    // Room for `n` bytes written in place, handed back with done().
    char* room(std::size_t n) {
        if (n > sizeof buf_ - used_)
            flush();
        return buf_ + used_;
    }
    void done(const char* end) { used_ = static_cast<std::size_t>(end - buf_); }
    void flush() {
        out_.append(buf_, used_);
        used_ = 0;
    }

  private:
    std::string& out_;
    std::size_t used_ = 0;
    char buf_[4096];
};

void put_escaped(Sink& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const unsigned char* run = begin;  // the pending run of bytes that need no escape
    const auto put_run = [&](const unsigned char* to) {
        out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(to - run));
    };
    for (const unsigned char* p = begin;;) {
        p = scan::scan_plain(p, end);  // stops at quotes, backslashes, controls and bytes from 0x80
        if (p == end)
            break;
        const unsigned char c = *p;
        if (c >= 0x80) {
            p = scan::skip_utf8(p, end);
            if (p == end || *p < 0x80)
                continue;
            // Text from outside may hold bytes that are not UTF-8; they are
            // written as U+FFFD so that the output is always valid JSON.
            put_run(p);
            out.put("\xEF\xBF\xBD");
            run = ++p;
            continue;
        }
        put_run(p);
        run = ++p;
        switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\b':
                out.put("\\b");
                break;
            case '\t':
                out.put("\\t");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\f':
                out.put("\\f");
                break;
            case '\r':
                out.put("\\r");
                break;
            default: {
                const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.put(code, sizeof code);
            }
        }
    }
    put_run(end);
    out.put('"');
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    Sink sink(out);
    put_escaped(sink, text);
}

namespace {

// Room that format_double_into() needs.
constexpr std::size_t double_room = 64;

// The shortest text that reads back as `v`, into `buf` (double_room bytes);
// returns its end.
char* format_double_into(char* buf, double v) {
    char* end = std::to_chars(buf, buf + double_room - 2, v).ptr;
    // Exponents as "e20" and "e-7", not "e+20" and "e-07".
    if (char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)))) {
        char* digits = e + 1;
        char* from = digits;
        if (*from == '+')
            ++from;
        else if (*from == '-')
            from = ++digits;
        while (from + 1 < end && *from == '0')
            ++from;
        end = std::copy(from, end, digits);
    } else if (std::memchr(buf, '.', static_cast<std::size_t>(end - buf)) == nullptr &&
               std::memchr(buf, 'n', static_cast<std::size_t>(end - buf)) == nullptr) {
        *end++ = '.';
        *end++ = '0';
    }
    return end;
}

void append_double(std::string& out, double v) {
    char buf[double_room];
    out.append(buf, format_double_into(buf, v));
}

}  // namespace

std::string format_double(double v) {
    std::string out;
    append_double(out, v);
    return out;
}

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_elements_.empty())
        return;
    if (has_elements_.back())
        out_ += ',';
    has_elements_.back() = true;
    if (layout_ == Layout::Pretty)
        newline_indent(has_elements_.size());
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    has_elements_.push_back(false);
}

void Writer::close(char bracket) {
    const bool had = has_elements_.back();
    has_elements_.pop_back();
    if (had && layout_ == Layout::Pretty)
        newline_indent(has_elements_.size());
    out_ += bracket;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::number(double v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    append_double(out_, v);
}

void Writer::string(std::string_view text) {
    before_value();
    append_escaped(out_, text);
}

void Writer::begin_object() {
    open('{');
}
void Writer::end_object() {
    close('}');
}
void Writer::begin_array() {
    open('[');
}
void Writer::end_array() {
    close(']');
}

void Writer::key(std::string_view key) {
    before_value();
    append_escaped(out_, key);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
}

namespace {

// Members in the order they are written: as stored, or by key bytes (stable).
template <class Each>
void for_each_member(const Value::Object& members, bool sort_keys, Each&& each) {
    const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (!sort_keys || std::is_sorted(members.begin(), members.end(), by_key)) {
        for (const Member& m : members)
            each(m);
        return;
    }
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& m : members)
        order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
    for (const Member* m : order)
        each(*m);
}

// Numbers are formatted straight into the sink.
template <class Integer>
void put_integer(Sink& out, Integer v) {
    constexpr std::size_t longest = 20;  // "-9223372036854775808", "18446744073709551615"
    char* at = out.room(longest);
    out.done(std::to_chars(at, at + longest, v).ptr);
}

// A whole value in the compact layout, straight into the text: no state to
// keep between calls, the commas decided where the items are walked.
void put_compact(Sink& out, const Value& v, bool sort_keys) {
    switch (v.type()) {
        case Type::Null:
            out.put("null");
            return;
        case Type::Boolean:
            out.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
            return;
        case Type::Number: {
            const Number& n = v.as_number();
            switch (n.kind) {
                case Number::Kind::UnsignedInt:
                    put_integer(out, n.u);
                    return;
                case Number::Kind::SignedInt:
                    put_integer(out, n.i);
                    return;
                case Number::Kind::Floating:
                    if (std::isfinite(n.d)) {
                        out.done(format_double_into(out.room(double_room), n.d));
                    } else {
                        out.put("null");
                    }
                    return;
            }
            return;
        }
        case Type::String:
            put_escaped(out, v.as_string());
            return;
        case Type::Array: {
            out.put('[');
            bool first = true;
            for (const Value& e : v.as_array()) {
                if (!first)
                    out.put(',');
                first = false;
                put_compact(out, e, sort_keys);
            }
            out.put(']');
            return;
        }
        case Type::Object: {
            out.put('{');
            bool first = true;
            for_each_member(v.as_object(), sort_keys, [&](const Member& m) {
                if (!first)
                    out.put(',');
                first = false;
                put_escaped(out, m.key);
                out.put(':');
                put_compact(out, m.value, sort_keys);
            });
            out.put('}');
            return;
        }
    }
}

}  // namespace

void Writer::value(const Value& v, bool sort_keys) {
    if (layout_ == Layout::Compact) {
        before_value();
        Sink sink(out_);
        put_compact(sink, v, sort_keys);
        return;
    }
    switch (v.type()) {
        case Type::Null:
            null();
            return;
        case Type::Boolean:
            boolean(v.as_bool());
            return;
        case Type::Number: {
            const Number& n = v.as_number();
            switch (n.kind) {
                case Number::Kind::UnsignedInt:
                    unsigned_integer(n.u);
                    return;
                case Number::Kind::SignedInt:
                    integer(n.i);
                    return;
                case Number::Kind::Floating:
                    number(n.d);
                    return;
            }
            return;
        }
        case Type::String:
            string(v.as_string());
            return;
        case Type::Array:
            begin_array();
            for (const Value& e : v.as_array())
                value(e, sort_keys);
            end_array();
            return;
        case Type::Object:
            begin_object();
            for_each_member(v.as_object(), sort_keys, [&](const Member& m) {
                key(m.key);
                value(m.value, sort_keys);
            });
            end_object();
            return;
    }
}

std::string to_text(const Value& v, bool sort_keys) {
    std::string out;
    // A value read from text is written back at about the length it had
    // there: room for that is made at once, not by doubling.
    if (v.end_offset() > v.begin_offset())
        out.reserve(v.end_offset() - v.begin_offset());
    {
        Sink sink(out);
        put_compact(sink, v, sort_keys);
    }
    // A value much changed since it was read must not hand back a text
    // holding far more memory than it uses.
    if (out.capacity() > 2 * out.size() + 4096)
        out.shrink_to_fit();
    return out;
}

}  // namespace velnara::json
