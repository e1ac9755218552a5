#pragma once
// JSON text output in the two layouts of the system: compact (no white space
// at all) and pretty (the settings file: two-space indent, ": " after keys,
// "[]" and "{}" for empty containers, no line break after the last bracket).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnara::json {

class Value;

enum class Layout : std::uint8_t { Compact, Pretty };

class Writer {
  public:
    explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

    Layout layout() const { return layout_; }

    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    // Shortest text that reads back to the same double; 1 as 1.0; null when not finite.
    void number(double v);
    void string(std::string_view text);

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();

    // Writes any JSON value; with sort_keys, the members of every object in
    // ascending byte order of their keys.
    void value(const Value& v, bool sort_keys = false);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t depth);

    std::string out_;
    Layout layout_;
    std::vector<char> has_elements_;  // one entry per open container: has it any yet
    bool after_key_ = false;
};

// Appends `text` as a JSON string: quote and backslash escaped, control
// characters as \b \t \n \f \r or \u00xx (lower case), everything else raw.
void append_escaped(std::string& out, std::string_view text);

// The shortest round-tripping decimal form of a finite double, with ".0"
// added to integral values ("1.0", "0.7", "1e+20" becomes "1e20").
std::string format_double(double v);

// Compact text of any value, members in stored order (or sorted).
std::string to_text(const Value& v, bool sort_keys = false);

}  // namespace velnara::json
