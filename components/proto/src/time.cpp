/*
 * Converts between RFC 3339 date-time text and a Timestamp of Unix seconds, nanoseconds and the
 * original UTC offset. A small Cursor walks the text field by field, each step failing without
 * consuming when the expected digits or separator are absent, and every range is checked before
 * any arithmetic. Calendar dates become day counts through a days-from-civil formula on 400-year
 * eras, and formatting runs the inverse. Output is always in UTC with a trailing Z, dropping the
 * offset, and a fraction only when nanos is not zero.
 */
#include "pv/json/time.h"

#include <fmt/format.h>

namespace pv {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last. Worked: 1970-01-01 gives y 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years, so each era always spans exactly 400 years and 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool digits(std::size_t n, unsigned& out) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (s_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool at_end() const { return pos_ == s_.size(); }
  [[nodiscard]] char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void advance() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
  Cursor c(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.lit('-')) return fail("invalid year");
  if (!c.digits(2, month) || month < 1 || month > 12 || !c.lit('-')) return fail("invalid month");
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is already checked to lie within 1..12, so the index is in range; February 29 passes
  // only in leap years.
  unsigned max_day = kDays[month - 1] + ((month == 2 && leap(year)) ? 1 : 0);
  if (!c.digits(2, day) || day < 1 || day > max_day) return fail("invalid day");
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return fail("invalid date-time separator");
  if (!c.digits(2, hour) || hour > 23 || !c.lit(':')) return fail("invalid hour");
  if (!c.digits(2, minute) || minute > 59 || !c.lit(':')) return fail("invalid minute");
  // A leap second (60) is taken as the last second of the minute.
  if (!c.digits(2, second) || second > 60) return fail("invalid second");
  std::uint32_t nanos = 0;
  if (c.lit('.')) {
    int n = 0;
    std::uint64_t frac = 0;
    // Digits past the ninth are consumed but dropped, truncating rather than rounding: .1234567891
    // gives 123456789 nanoseconds.
    while (c.peek() >= '0' && c.peek() <= '9') {
      if (n < 9) {
        frac = frac * 10 + static_cast<unsigned>(c.peek() - '0');
        ++n;
      }
      c.advance();
    }
    if (n == 0) return fail("invalid fraction of a second");
    // Scales short fractions up to nanoseconds: .5 becomes 500000000.
    for (int i = n; i < 9; ++i) frac *= 10;
    nanos = static_cast<std::uint32_t>(frac);
  }
  std::int32_t offset = 0;
  if (c.lit('Z') || c.lit('z')) {
    offset = 0;
  } else {
    int sign = c.lit('+') ? 1 : (c.lit('-') ? -1 : 0);
    unsigned oh = 0, om = 0;
    if (sign == 0 || !c.digits(2, oh) || oh > 23 || !c.lit(':') || !c.digits(2, om) || om > 59)
      return fail("invalid UTC offset");
    // Example: +05:30 gives 19800 seconds; -00:00 gives 0.
    offset = sign * static_cast<std::int32_t>(oh * 3600 + om * 60);
  }
  if (!c.at_end()) return fail("trailing input after the date-time");
  // The clamp comes after all validation, so a leap second never spills into the next minute or
  // day.
  if (second == 60) second = 59;
  Timestamp t;
  // Subtracting the offset gives UTC: 1970-01-01T05:30:00+05:30 yields 0.
  t.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string Timestamp::to_rfc3339_utc() const {
  // Floor division keeps secs within 0..86399 for times before 1970: -1 gives day -1 and 86399
  // seconds, printed as 1969-12-31T23:59:59Z.
  std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  std::int64_t secs = unix_seconds - days * 86400;
  // civil_from_days
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // The March-based year rolls over for January and February.
  y += m <= 2 ? 1 : 0;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace pv
