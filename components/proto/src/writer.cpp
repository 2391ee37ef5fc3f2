/*
 * Produces JSON text: string escaping, shortest round-trip float layout, and a streaming Writer
 * that appends to a caller's string. The Writer keeps one flag per open array or object recording
 * whether it already holds an element; that flag decides where commas go and whether the closer
 * gets its own indented line. A key sets after_key_ so the following value takes neither. Callers
 * must pair every begin_ with the matching end_ and follow each key with one value. write_value
 * walks a Value tree onto these calls.
 */
#include "pv/json/writer.h"

#include "pv/json/base64.h"
#include "pv/json/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace pv::json {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // `run` marks the first byte not yet copied; plain bytes are copied in bulk only when an escape
  // or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

// Lays out shortest round-trip digits the way Rust's ryu does: plain decimals while the decimal
// point lies within `max_plain` digits, exponent form outside.
template <class F>
void append_float(std::string& out, F v, int max_plain) {
  // Zero is handled apart so its sign survives, since -0.0 compares equal to 0.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Scientific form gives the shortest digits that read back to the same value, for example 150.0
  // as 1.5e+02.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // A '+' in the exponent is skipped because from_chars does not accept it; a '-' is read as the
  // sign.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  if (negative) out += '-';
  // Worked: 1.5e+02 gives digits 15, kk 3, k 1, written 150.0; 1.25 gives kk 1, written 1.25;
  // 1e-03 gives kk -2, written 0.001; 1e-07 gives kk -6, written 1e-7; as f64, 1.5e+20 gives kk
  // 21, above 16, written 1.5e20.
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v, 13); }
void append_f64(std::string& out, double v) { append_float(out, v, 16); }

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces per open container; the end_ methods pop before calling this so the closer lines up
  // with its opener.
  out_.append(has_value_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value right after a key belongs to that key: no comma and no line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    // Top-level values, with an empty stack, get no separator at all.
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
    if (style_ == Style::indented) newline_indent();
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
  before_value();
  // 24 bytes hold the 20 digits of the largest u64 or the sign and 19 digits of the smallest i64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::f32(float v) {
  before_value();
  // Infinities and NaN have no JSON form and are written as null, which does not read back as a
  // float.
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    append_f32(out_, v);
  }
}
void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    append_f64(out_, v);
  }
}
void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::base64(std::span<const std::uint8_t> bytes) {
  before_value();
  // Room for the text, its quotes and the record's closing: a file chunk's megabyte would
  // otherwise be copied again when the closing quote no longer fits.
  out_.reserve(out_.size() + ::pv::base64::encoded_size(bytes.size()) + 64);
  out_.push_back('"');
  ::pv::base64::encode_append(out_, bytes);  // the alphabet needs no escaping
  out_.push_back('"');
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_value_.push_back(false);
}
void Writer::key(std::string_view k) {
  // before_value places the comma ahead of the key, not of its value.
  before_value();
  append_escaped(out_, k);
  out_ += style_ == Style::indented ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() {
  // A container must be open here. An empty one closes as {} on its own line, with no indentation.
  bool had = has_value_.back();
  has_value_.pop_back();
  if (had && style_ == Style::indented) newline_indent();
  out_ += '}';
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_value_.push_back(false);
}
void Writer::end_array() {
  bool had = has_value_.back();
  has_value_.pop_back();
  if (had && style_ == Style::indented) newline_indent();
  out_ += ']';
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      w.null();
      break;
    case Value::Kind::boolean:
      w.boolean(v.as_bool());
      break;
    case Value::Kind::unsigned_int:
      w.u64(v.as_u64());
      break;
    case Value::Kind::signed_int:
      w.i64(v.as_i64());
      break;
    case Value::Kind::floating:
      w.f64(v.as_f64());
      break;
    case Value::Kind::string:
      w.string(v.as_string());
      break;
    case Value::Kind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      break;
    case Value::Kind::object:
      w.begin_object();
      // Keys are written in the order as_object yields them.
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      break;
  }
}

std::string value_text(const Value& v) {
  std::string out;
  Writer w(out);
  write_value(w, v);
  return out;
}

}  // namespace pv::json
