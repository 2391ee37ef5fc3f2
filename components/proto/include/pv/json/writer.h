#pragma once
// The JSON writer: compact (no blanks at all) for everything on the wire, or indented by two spaces
// for the settings file. Appends to a caller-owned buffer so a record is written exactly once into
// the bytes that become a frame's plaintext.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv::json {

// Appends a JSON string: quote and backslash escaped, characters below U+0020 as \b \t \n \f \r or
// \u00XX (lower-case hex); everything else, DEL and non-ASCII included, unchanged.
void append_escaped(std::string& out, std::string_view text);

// The shortest decimal text that reads back as the same value; integral values keep a ".0"
// ("1.0"), very large or small magnitudes use an exponent ("1e-7", "1.5e20"). Non-finite values
// have no JSON form: callers write null for them.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

class Writer {
 public:
  enum class Style : unsigned char { compact, indented };

  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);  // non-finite as null
  void f64(double v);  // non-finite as null
  void string(std::string_view s);
  // Pre-formatted JSON (a nested writer's output): inserted as one value.
  void raw(std::string_view json);
  // Bytes as one standard base64 string, encoded straight into the buffer (video frames, audio
  // packets and file chunks are the large values of the wire; they are never copied on the way).
  void base64(std::span<const std::uint8_t> bytes);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // For a value written straight into the buffer (a long base64 text): places the separator and
  // hands out the buffer to append the value's JSON to.
  std::string& begin_raw_value() {
    before_value();
    return out_;
  }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has a value yet.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

class Value;
// Writes a parsed value through `w`, members in their order.
void write_value(Writer& w, const Value& v);
// The compact JSON text of a parsed value.
std::string value_text(const Value& v);

}  // namespace pv::json
