/*
 * Converts alarm records to and from JSON text, and time points to and from their text form. On
 * the way out, toResponse turns a db::Alarm into a wire record, and appendRecord walks that
 * record's field table to write each key and value. On the way in, runReader feeds the body to a
 * RecordReader, which looks each key up in the same table and stores the value through a member
 * pointer; toAlarm then builds the db::Alarm. The calls share only constant tables and the key
 * prefixes built from them, so they need no set order.
 */
#include "api/wire.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <span>
#include <variant>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace api {
namespace {

using json = nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise 0xC2 could turn
  // negative and match no range.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // False past the end of the text, so a sequence cut short counts as invalid instead of being
  // read beyond `s`.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Reads the first byte without a check, so `s` must not be empty.
  unsigned c = b(0);
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would encode a surrogate (U+D800 to U+DFFF).
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The tighter bounds shut out overlong forms after 0xF0 and code points above U+10FFFF after
    // 0xF4.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  // ASCII ends up here too, so 0 means "invalid" only to a caller that has already seen a byte of
  // 0x80 or more.
  return 0;
}

// Writes exactly four hex digits, highest first, so `code` must fit in 16 bits: 0x2028 gives the
// digits 2, 0, 2, 8.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// The key is copied without escaping, so it must hold nothing that JSON would need escaped; the
// keys in the field tables meet this.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters including its sign, so to_chars cannot run out of room
  // and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// --- Decoding -------------------------------------------------------------

// Folds a key the way field names are matched without regard to case: ASCII
// letters to lower case, and the two non-ASCII letters that fold onto ASCII
// ones (long s, Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // Together with the loop's own increment this steps over both bytes of the letter; the
      // three-byte case below adds 2 for the same reason.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// One typed field list per record: the same table writes a record as JSON and
// reads it back, so the two cannot disagree on a key or a type.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*,
                            std::optional<bool> R::*, int64_t R::*>;

// Pairs a JSON key with the member it fills. The variant's alternative decides which applyValue
// and appendValue overload runs, so a new member type needs both overloads.
template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
};

// The order here is the order of the keys in the output. Keys must be lower case, since lookup
// compares them with a folded key.
const std::array<Field<alarmRequest>, 6> kRequestFields{{
    {"name", &alarmRequest::name},
    {"description", &alarmRequest::description},
    {"time", &alarmRequest::time},
    {"trigger", &alarmRequest::trigger},
    {"sound_path", &alarmRequest::sound_path},
    {"enabled", &alarmRequest::enabled},
}};

const std::array<Field<alarmResponse>, 11> kResponseFields{{
    {"id", &alarmResponse::id},
    {"name", &alarmResponse::name},
    {"description", &alarmResponse::description},
    {"time", &alarmResponse::time},
    {"trigger", &alarmResponse::trigger},
    {"sound_path", &alarmResponse::sound_path},
    {"enabled", &alarmResponse::enabled},
    {"created_at", &alarmResponse::created_at},
    {"updated_at", &alarmResponse::updated_at},
    {"last_triggered", &alarmResponse::last_triggered},
    {"snooze_count", &alarmResponse::snooze_count},
}};

// Float fits no field: none of the applyValue overloads accepts it, so a number such as 1.0 is
// refused even for an integer member.
enum class VType { Null, Bool, Int, Uint, Float, String };

// One scalar from the parser. Only the member that matches `type` means anything, and `s` points
// at the parser's own string, so a Value must not outlive the callback that made it.
struct Value {
  VType type;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string* s = nullptr;
};

// Applies one scalar to a field; false when the JSON type does not fit. A
// null leaves a plain field as it is and empties an optional one.
bool applyValue(std::string& t, const Value& v) {
  if (v.type == VType::Null) return true;
  if (v.type != VType::String) return false;
  // Takes the parser's buffer rather than copying it; the SAX interface hands the string over by
  // mutable reference, so it may be moved from.
  t = std::move(*v.s);
  return true;
}
bool applyValue(std::optional<std::string>& t, const Value& v) {
  if (v.type == VType::Null) return t.reset(), true;
  if (v.type != VType::String) return false;
  t = std::move(*v.s);
  return true;
}
bool applyValue(bool& t, const Value& v) {
  if (v.type == VType::Null) return true;
  if (v.type != VType::Bool) return false;
  t = v.b;
  return true;
}
bool applyValue(std::optional<bool>& t, const Value& v) {
  if (v.type == VType::Null) return t.reset(), true;
  if (v.type != VType::Bool) return false;
  t = v.b;
  return true;
}
bool applyValue(int64_t& t, const Value& v) {
  if (v.type == VType::Null) return true;
  if (v.type == VType::Int) return t = v.i, true;
  // The parser reports non-negative integers as unsigned, so 5 arrives here and -5 in the case
  // above. 9223372036854775808, one past the int64_t maximum, is refused rather than wrapped.
  if (v.type == VType::Uint && v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return t = static_cast<int64_t>(v.u), true;
  }
  return false;
}

void appendValue(std::string& out, const std::string& v) {
  AppendJSONString(out, v);
}
// An empty optional is written as null, not left out, so a record's output carries the same keys
// whatever it holds.
void appendValue(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    AppendJSONString(out, *v);
  } else {
    out += "null";
  }
}
void appendValue(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void appendValue(std::string& out, const std::optional<bool>& v) {
  out += !v ? "null" : *v ? "true" : "false";
}
void appendValue(std::string& out, int64_t v) {
  appendInt(out, v);
}

// What goes before each value: "{\"id\":", ",\"name\":" and so on, made once
// from the table, as this runs for every alarm of every listing.
template <class R, size_t N>
const std::array<std::string, N>& keyPrefixes(const std::array<Field<R>, N>& fields) {
  // There is one static array per pair of R and N, filled from the table of the first call. Two
  // tables with the same record type and length would share it, so each record type must keep to a
  // single table.
  static const std::array<std::string, N> kPrefixes = [&] {
    std::array<std::string, N> p;
    for (size_t i = 0; i < N; ++i) {
      p[i] = i == 0 ? "{" : ",";
      appendKey(p[i], fields[i].key);
    }
    return p;
  }();
  return kPrefixes;
}

template <class R, size_t N>
void appendRecord(std::string& out, const R& record, const std::array<Field<R>, N>& fields) {
  const auto& prefixes = keyPrefixes(fields);
  for (size_t i = 0; i < N; ++i) {
    // The opening brace is part of the first prefix, so a table needs at least one field for the
    // output to be well formed.
    out += prefixes[i];
    std::visit([&](auto member) { appendValue(out, record.*member); }, fields[i].member);
  }
  out += '}';
}

// A SAX reader that fills records straight from the token stream: no document
// is built, unknown keys are skipped whatever they hold, and nesting is
// bounded so that hostile input cannot exhaust memory or the stack.
template <class R>
class RecordReader : public nlohmann::json_sax<json> {
 public:
  // `list`: the top level is an array of records, else one record.
  // `begin` adds a record and returns it, to be filled by `fields`.
  RecordReader(bool list, std::span<const Field<R>> fields, std::function<R*()> begin)
      : list_(list), fields_(fields), begin_(std::move(begin)) {}

  // The scalar callbacks all funnel into value(), and the brackets into open() and close().
  // Returning false from a callback makes sax_parse stop and report failure.
  bool null() override { return value({VType::Null}); }
  bool boolean(bool v) override { return value({VType::Bool, v}); }
  bool number_integer(number_integer_t v) override { return value({VType::Int, false, v}); }
  bool number_unsigned(number_unsigned_t v) override { return value({VType::Uint, false, 0, v}); }
  bool number_float(number_float_t, const string_t&) override { return value({VType::Float}); }
  bool string(string_t& v) override { return value({VType::String, false, 0, 0, &v}); }
  // JSON text has no binary values, but the base class requires the override; typed as Float, one
  // would fit no field.
  bool binary(binary_t&) override { return value({VType::Float}); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Keys inside a skipped value sit deeper than the record and are ignored: in {"x":{"name":1}}
    // the inner "name" is at depth 2, while a single record's keys are at depth 1. An unknown key
    // sets current_ to null, which marks its value for skipping.
    if (inRecord_ && depth_ == recordDepth()) current_ = lookup(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  // Why the reading stopped, when it did not succeed.
  std::string Error() const { return error_; }

 private:
  // The depth inside a record's braces: 1 for a lone record, 2 when the list's bracket comes
  // first.
  int recordDepth() const { return list_ ? 2 : 1; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  const Field<R>* lookup(std::string_view k) const {
    for (const auto& f : fields_) {
      // An exact match is tried first, so folding, which builds a new string, is paid only for
      // keys spelled differently or unknown. "Name" misses here and is found as "name" below.
      if (f.key == k) return &f;
    }
    std::string folded = foldKey(k);
    for (const auto& f : fields_) {
      if (f.key == folded) return &f;
    }
    return nullptr;
  }

  bool value(const Value& v) {
    // The depth tells what a scalar stands for: 0 is the whole document, 1 in a list is an
    // element, and the record depth is a field's value. Anything else belongs to an unknown key
    // and is accepted unread.
    if (depth_ == 0) {
      // A top-level null decodes to nothing, as into an empty record or list.
      if (v.type == VType::Null) return true;
      return fail(list_ ? "cannot decode a JSON scalar as a list of alarms"
                        : "cannot decode a JSON scalar as an alarm");
    }
    if (list_ && depth_ == 1) {
      if (v.type != VType::Null) return fail("cannot decode a JSON scalar as an alarm");
      begin_();  // a null element is a zero record
      return true;
    }
    if (inRecord_ && depth_ == recordDepth() && current_ != nullptr) {
      const Field<R>* f = current_;
      // Each key is used up by one value. A repeated key is looked up and applied again, so the
      // last non-null value wins in a plain field.
      current_ = nullptr;
      bool fits =
          std::visit([&](auto member) { return applyValue(record_->*member, v); }, f->member);
      // Fields set before the mismatch stay set in the record, so a caller must discard it when
      // reading fails.
      if (!fits) return fail(fmt::format("wrong JSON type for \"{}\"", f->key));
    }
    return true;
  }

  bool open(bool object) {
    int parent = depth_;
    // Counted before anything else, so brackets inside skipped values are bounded too; a depth of
    // exactly kMaxJSONDepth still passes.
    if (++depth_ > kMaxJSONDepth) return fail("JSON nested too deeply");
    if (parent == 0) {
      if (list_ && !object) return true;
      if (!list_ && object) return beginRecord();
      return fail(list_ ? "cannot decode a JSON object as a list of alarms"
                        : "cannot decode a JSON array as an alarm");
    }
    if (list_ && parent == 1) {
      if (object) return beginRecord();
      return fail("cannot decode a JSON array as an alarm");
    }
    // No field holds an object or array, so one under a known key is an error, whereas under an
    // unknown key it is skipped.
    if (inRecord_ && parent == recordDepth() && current_ != nullptr) {
      return fail(fmt::format("wrong JSON type for \"{}\"", current_->key));
    }
    return true;  // the value of an unknown key: skipped
  }

  bool beginRecord() {
    // open() has already raised depth_, so the record's keys come in at recordDepth().
    record_ = begin_();
    inRecord_ = true;
    current_ = nullptr;
    return true;
  }

  bool close() {
    // Must be tested before the depth drops. Closing a nested value happens deeper than the record
    // and leaves inRecord_ set; only the record's own brace clears it.
    if (inRecord_ && depth_ == recordDepth()) inRecord_ = false;
    --depth_;
    current_ = nullptr;
    return true;
  }

  const bool list_;
  const std::span<const Field<R>> fields_;
  std::function<R*()> begin_;
  // Meaningful only while inRecord_ is true; the object belongs to whoever supplied begin_ and
  // must stay in place until its closing brace.
  R* record_ = nullptr;
  int depth_ = 0;
  bool inRecord_ = false;
  const Field<R>* current_ = nullptr;
  std::string error_;
};

// Runs the reader over the first JSON value of `body`; trailing bytes are ignored.
template <class R>
base::Result<void> runReader(std::string_view body, RecordReader<R>& reader) {
  bool ok = false;
  // Exceptions thrown while parsing become an ordinary failure here, so callers have just one
  // error path.
  try {
    ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!ok) return base::Fail(reader.Error().empty() ? "invalid JSON" : reader.Error());
  return {};
}

db::Alarm toAlarm(const alarmResponse& r) {
  db::Alarm a;
  a.ID = r.id;
  a.Name = r.name;
  a.Description = r.description;
  a.Time = r.time;
  a.Trigger = r.trigger;
  a.SoundPath = r.sound_path;
  a.Enabled = r.enabled;
  // A timestamp that does not parse does not fail the decoding: these two fall back to the zero
  // time, and last_triggered becomes empty.
  a.CreatedAt = ParseTimeText(r.created_at).value_or(ZeroTime());
  a.UpdatedAt = ParseTimeText(r.updated_at).value_or(ZeroTime());
  if (r.last_triggered) a.LastTriggered = ParseTimeText(*r.last_triggered);
  a.SnoozeCount = r.snooze_count;
  return a;
}

// Reads `n` decimal digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // Text that is too short also gives -1, so callers may ask for digits before they have checked
  // the length.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The zero time, January 1 of year 1, lies outside what a time point holds.
const date::sys_seconds kZeroSeconds = date::sys_days(date::year{1} / 1 / 1);

}  // namespace

// --- Time text --------------------------------------------------------------

std::string FormatTimeText(db::TimePoint t) {
  // The zero time is only a marker, stored as the lowest time point, so it must be caught before
  // the calendar arithmetic treats it as a real instant.
  if (t == ZeroTime()) return "0001-01-01T00:00:00Z";
  // Written by hand: this runs three times for every alarm of every listing.
  auto secs = date::floor<std::chrono::seconds>(t);
  // Rounding down rather than toward zero keeps the time of day in 0 to 86399 before 1970 too: one
  // second before the epoch gives day 1969-12-31 and 86399, printed as 23:59:59.
  auto day = date::floor<date::days>(secs);
  date::year_month_day ymd(day);
  int64_t sod = (secs - day).count();
  int y = int(ymd.year());
  // The template below has room for exactly four year digits and no sign, so other years take the
  // slower general route.
  if (y < 0 || y > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, unsigned(ymd.month()),
                       unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  }
  char out[21] = "0000-00-00T00:00:00Z";
  // Writes two digits and works only for 0 to 99, which is why the year goes in as two halves:
  // 2024 as 20 and 24.
  auto two = [&](int pos, unsigned v) {
    out[pos] = char('0' + v / 10);
    out[pos + 1] = char('0' + v % 10);
  };
  two(0, unsigned(y) / 100);
  two(2, unsigned(y) % 100);
  two(5, unsigned(ymd.month()));
  two(8, unsigned(ymd.day()));
  two(11, unsigned(sod / 3600));
  two(14, unsigned(sod / 60 % 60));
  two(17, unsigned(sod % 60));
  return std::string(out, 20);
}

std::optional<db::TimePoint> ParseTimeText(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The length test comes first so that the separators are indexed only when present. The shortest
  // valid text is 19 characters of date and time plus a "Z".
  if (s.size() < 20 || y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year{y}, date::month(unsigned(mo)), date::day(unsigned(d))};
  // ok() refuses dates the calendar lacks, such as February 30. Hour 24 and leap second 60 are
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 ns. After
    // nine digits the scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000, ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // When the minutes were read, the text reaches at least to pos + 5, so the colon between the
    // two numbers is there to be looked at.
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    // The offset is how far local time runs ahead of UTC and is subtracted below: 12:00+02:00
    // becomes 10:00 UTC.
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  // Worked out in whole seconds, which reach far beyond the instants a
  // time point can hold.
  date::sys_seconds utc = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                          std::chrono::seconds(sec) - offset;
  // Checked before the range, as year 1 may lie outside it. The comparison is made in UTC, so
  // 0001-01-01T01:00:00+01:00 is the zero time as well.
  if (utc == kZeroSeconds && frac.count() == 0) return ZeroTime();
  // Shutting out the boundary seconds themselves leaves room to add the fraction without overflow,
  // and keeps a parsed instant from ever equalling the ZeroTime() marker.
  if (utc <= date::floor<std::chrono::seconds>(db::TimePoint::min()) ||
      utc >= date::floor<std::chrono::seconds>(db::TimePoint::max())) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<db::TimePoint::duration>(utc) + frac;
}

// Stands for "no time set". FormatTimeText and ParseTimeText translate it to and from January 1 of
// year 1, and both rely on this exact value.
db::TimePoint ZeroTime() {
  return db::TimePoint::min();
}

// --- Conversions ----------------------------------------------------------

alarmResponse toResponse(const db::Alarm& a) {
  alarmResponse r;
  r.id = a.ID;
  r.name = a.Name;
  r.description = a.Description;
  r.time = a.Time;
  r.trigger = a.Trigger;
  r.sound_path = a.SoundPath;
  r.enabled = a.Enabled;
  r.created_at = FormatTimeText(a.CreatedAt);
  r.updated_at = FormatTimeText(a.UpdatedAt);
  // Left empty when the alarm has never been given such a time, which the encoder writes as null.
  if (a.LastTriggered) r.last_triggered = FormatTimeText(*a.LastTriggered);
  r.snooze_count = a.SnoozeCount;
  return r;
}

alarmRequest RequestFromAlarm(const db::Alarm& a) {
  // Filled by position, so this order must follow alarmRequest's; swapping two strings would still
  // compile.
  return {a.Name, a.Description, a.Time, a.Trigger, a.SoundPath, a.Enabled};
}

// --- Encoding -------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // Besides what JSON itself requires, <, > and & are escaped so that the text can stand
      // inside HTML. Bytes from 0x80 up stop the run because they must be validated first.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        // Only one byte is dropped before trying again, so a broken sequence may give several
        // replacement characters: E2 82 followed by "a" yields two and then the "a".
        out += "\\ufffd";
        i += 1;
      } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // Line and paragraph separators break JavaScript string literals.
        appendUnicodeEscape(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendUnicodeEscape(out, c);
        break;
    }
    ++i;
  }
  out += '"';
}

void AppendJSON(std::string& out, const alarmResponse& a) {
  appendRecord(out, a, kResponseFields);
}

void AppendJSON(std::string& out, const alarmRequest& r) {
  appendRecord(out, r, kRequestFields);
}

std::string EncodeAlarm(const alarmResponse& alarm) {
  std::string out;
  out.reserve(320);
  AppendJSON(out, alarm);
  return out;
}

std::string EncodeAlarmList(const std::vector<db::Alarm>& alarms) {
  std::string out;
  // The 320 bytes per alarm are an estimate to save reallocations, not a limit; longer records
  // simply make the string grow.
  out.reserve(2 + alarms.size() * 320);
  out += '[';
  for (size_t i = 0; i < alarms.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSON(out, toResponse(alarms[i]));
  }
  out += ']';
  return out;
}

std::string EncodeError(std::string_view message) {
  // The message goes through AppendJSONString, so quotes or invalid UTF-8 in it cannot break the
  // object.
  std::string out = "{\"error\":";
  AppendJSONString(out, message);
  out += '}';
  return out;
}

std::string EncodeRequest(const alarmRequest& request) {
  std::string out;
  AppendJSON(out, request);
  return out;
}

// --- Decoding -------------------------------------------------------------

base::Result<alarmRequest> DecodeAlarmRequest(std::string_view body) {
  alarmRequest req;
  // The callback hands out the local itself, so fields that the body omits keep the values they
  // had in a fresh request, and a top-level null returns it untouched.
  RecordReader<alarmRequest> reader(false, kRequestFields, [&] { return &req; });
  if (auto r = runReader(body, reader); !r) return base::Fail(r.error());
  return req;
}

std::optional<int64_t> ParseID(std::string_view s) {
  auto id = base::ParseInt(s);
  if (!id) return std::nullopt;
  return *id;
}

base::Result<db::Alarm> DecodeAlarm(std::string_view body) {
  alarmResponse resp;
  RecordReader<alarmResponse> reader(false, kResponseFields, [&] { return &resp; });
  if (auto r = runReader(body, reader); !r) return base::Fail(r.error());
  return toAlarm(resp);
}

base::Result<std::vector<db::Alarm>> DecodeAlarmList(std::string_view body) {
  // Records are filled where they stand, so each gets a place of its own.
  std::vector<std::unique_ptr<alarmResponse>> records;
  RecordReader<alarmResponse> reader(true, kResponseFields, [&] {
    // Runs once per element, null ones included, so the result has as many alarms as the array has
    // elements, in the same order.
    records.push_back(std::make_unique<alarmResponse>());
    return records.back().get();
  });
  // One bad element fails the whole list; the records read before it are dropped.
  if (auto r = runReader(body, reader); !r) return base::Fail(r.error());
  std::vector<db::Alarm> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(toAlarm(*r));
  return out;
}

std::optional<std::string> DecodeErrorText(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in nullopt. Unlike runReader, this parse also refuses trailing bytes.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("error");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace api
