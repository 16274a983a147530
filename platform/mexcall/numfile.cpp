// The reader of mexcall's numeric files: a byte stream through one buffer, a table built a
// field at a time, and the column selectors of `@FILE:SEL`.
#include "platform/mexcall/numfile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/mexcall/number.h"

namespace mexcall {
namespace {

// ---- Numbers ------------------------------------------------------------------------------

// True when `t` at `i` starts with `word`, in any case.
bool startsWithWord(std::string_view t, std::size_t i, std::string_view word) {
  if (t.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = t[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The length of an infinity or a NaN at `i` as strtod, Python and spreadsheets write them, in
// any case: inf, infinity, nan, nan(CHARS) with CHARS letters, digits and '_'; 0 if none.
std::size_t specialAt(std::string_view t, std::size_t i, bool& isNan) {
  isNan = false;
  if (startsWithWord(t, i, "infinity")) return 8;
  if (startsWithWord(t, i, "inf")) return 3;
  if (!startsWithWord(t, i, "nan")) return 0;
  isNan = true;
  std::size_t k = i + 3;
  if (k < t.size() && t[k] == '(') {
    std::size_t end = k + 1;
    auto payload = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    while (end < t.size() && payload(t[end])) ++end;
    if (end < t.size() && t[end] == ')') return end + 1 - i;
  }
  return 3;
}

// Reads an optionally signed real at `i`: a decimal literal, an infinity or a NaN.
bool signedReal(std::string_view t, std::size_t& i, double& x) {
  double sign = 1;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
  std::string_view rest = t.substr(i);
  if (std::size_t len = scanDecimal(rest)) {
    x = sign * decimalValue(rest.substr(0, len));
    i += len;
    return true;
  }
  bool isNan = false;
  std::size_t len = specialAt(t, i, isNan);
  if (len == 0) return false;
  x = isNan ? std::numeric_limits<double>::quiet_NaN()
            : sign * std::numeric_limits<double>::infinity();
  i += len;
  return true;
}

bool unitAt(std::string_view t, std::size_t& i) {
  bool unit = i < t.size() && (t[i] == 'i' || t[i] == 'j');
  if (unit) ++i;
  return unit;
}

bool isFieldBlank(int c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isFieldBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isFieldBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a "..." after its opening quote, up to and past its closing quote, `""` standing
// for one quote: `peek()` is the next byte (-1 at the end), `take()` moves past it and `keep(c)`
// keeps a byte of the text. False when the end comes before the closing quote.
template <class Peek, class Take, class Keep>
bool unquote(Peek peek, Take take, Keep keep) {
  while (true) {
    int c = peek();
    if (c < 0) return false;
    take();
    if (c == '"') {
      if (peek() != '"') return true;
      take();
    }
    keep(c);
  }
}

// A field or name as shown in a message: at most 40 bytes, control bytes as '?'.
std::string shown(std::string_view s) {
  constexpr std::size_t kShown = 40;
  std::string out(s.substr(0, kShown));
  if (s.size() > kShown) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 65536 as "65,536".
std::string withCommas(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

// ---- Bytes --------------------------------------------------------------------------------

// The bytes of a stream through one buffer that holds a chunk and the lookahead asked for.
class Input {
 public:
  explicit Input(std::istream& in, const std::string& name) : in_(in), name_(name) {}
  // The byte `k` places ahead, or -1 past the end of the input.
  int peek(std::size_t k = 0) {
    if (pos_ + k >= buf_.size() && !fill(k + 1)) return -1;
    return static_cast<unsigned char>(buf_[pos_ + k]);
  }
  void skip() { ++pos_; }
  // The bytes buffered after the next one (at least one unless the input has ended).
  std::string_view available() {
    peek();
    return std::string_view(buf_).substr(pos_);
  }
  void skip(std::size_t n) { pos_ += n; }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  bool fill(std::size_t need);

  std::istream& in_;
  const std::string& name_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

bool Input::fill(std::size_t need) {
  if (pos_ >= kChunk) {  // drop what has been read
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < need && !ended_) {
    std::size_t old = buf_.size(), want = std::max(kChunk, need);
    buf_.resize(old + want);
    // A stream turns whatever its reading throws into its bad state, running out of memory
    // included: the exception is let through, and only a failure of the stream is a read error.
    std::ios::iostate mask = in_.exceptions();
    in_.exceptions(std::ios::badbit);
    try {
      in_.read(buf_.data() + old, static_cast<std::streamsize>(want));
    } catch (const std::ios_base::failure&) {
      in_.exceptions(mask);
      throw InputError({name_}, "read error");
    } catch (...) {
      in_.exceptions(mask);
      throw;
    }
    in_.exceptions(mask);
    std::size_t got = static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0));
    buf_.resize(old + got);
    if (in_.bad()) throw InputError({name_}, "read error");
    if (got < want) ended_ = true;
  }
  return buf_.size() - pos_ >= need;
}

// ---- Tables -------------------------------------------------------------------------------

constexpr std::size_t kSniffBytes = 64 * 1024;    // of the first line, to find its delimiter
constexpr std::size_t kMaxHeaderBytes = 1 << 20;  // of names kept from the first line
constexpr std::size_t kMaxHeaderNames = 1 << 16;
constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

class Table {
 public:
  Table(std::istream& in, const std::string& name, const std::vector<ColumnPick>* picks)
      : in_(in, name), name_(name), picks_(picks) {}
  Value read(TableInfo* info);

 private:
  enum class Event { Field, LineEnd, End };

  Input in_;
  const std::string& name_;
  const std::vector<ColumnPick>* picks_;
  char delim_ = 0;                     // 0 until the first line with fields; ' ' for runs of blanks
  std::size_t line_ = 1, column_ = 1;  // where the next byte is (column in code points)
  bool lineHasFields_ = false, afterDelim_ = false;

  // The field just read.
  std::string field_;
  bool quoted_ = false;
  std::size_t fieldLine_ = 0, fieldColumn_ = 0;
  std::size_t endLine_ = 0, endColumn_ = 0;  // where the last line ended

  // The first line with fields, kept until it is known to be a header or numbers.
  bool firstDone_ = false, header_ = false;
  std::size_t firstLine_ = 0, cols_ = 0;
  std::vector<std::string> names_;
  std::size_t nameBytes_ = 0;
  std::vector<double> firstRe_, firstIm_;
  bool firstHasText_ = false, firstHasNumber_ = false;
  std::size_t firstStart_ = 0;  // the line where the first line's first field starts
  std::size_t emptyField_ = kNoSlot, emptyLine_ = 0, emptyColumn_ = 0;

  // The columns kept: slots_[field] is the position in a row, or kNoSlot.
  std::vector<std::size_t> slots_, kept_;
  std::vector<double> rowRe_, rowIm_, re_, im_;  // re_, im_: row-major; im_ empty while real
  std::size_t fieldIndex_ = 0, rows_ = 0;

  [[noreturn]] void fail(std::size_t line, std::size_t column, const std::string& detail) const {
    throw InputError({name_, line, column}, detail);
  }
  [[noreturn]] void failSelection(const std::string& detail) const {
    throw InputError({name_}, detail);
  }
  // A blank around a field, or between fields when blanks delimit.
  bool skippable(int c) const { return isFieldBlank(c) && (delim_ == ' ' || c != delim_); }
  int get();
  void lineEnd();
  void sniff();
  void readQuoted();
  void readPlain();
  void append(int c);
  [[noreturn]] void tooLong() const;
  Event next();

  std::string fieldName(std::size_t f) const;
  std::string nameList() const;
  void refuseUtf16();
  void onField();
  void onFirstLineEnd();
  void onLineEnd();
  void resolve();
  void keep(std::size_t slot, double re, double im);
  void pushRow(std::size_t line, std::size_t column);
};

// Takes one byte, counting columns; a NUL byte is never text.
int Table::get() {
  int c = in_.peek();
  if (c == 0) fail(line_, column_, "a NUL byte: this is not a text file");
  if (c < 0) return c;
  in_.skip();
  if ((c & 0xC0) != 0x80) ++column_;
  return c;
}

// Takes a line end: LF, CR LF or CR.
void Table::lineEnd() {
  if (in_.peek() == '\r') {
    in_.skip();
    if (in_.peek() == '\n') in_.skip();
  } else {
    in_.skip();
  }
  ++line_;
  column_ = 1;
}

// Finds the delimiter from the first line that has fields, reading ahead without taking
// anything: a comma outside quotes, else a tab, else a semicolon, else blanks.
void Table::sniff() {
  bool quoted = false, content = false, comma = false, tab = false, semicolon = false;
  for (std::size_t k = 0;; ++k) {
    int c = in_.peek(k);
    if (k == kSniffBytes) content = true;  // a long line: decide from its start
    if (c < 0 || k == kSniffBytes) break;
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '\n' || c == '\r' || c == '#' || c == '%') break;
    quoted = c == '"';
    comma = comma || c == ',';
    tab = tab || c == '\t';
    semicolon = semicolon || c == ';';
    content = content || !isFieldBlank(c);
  }
  if (content) delim_ = comma ? ',' : tab ? '\t' : semicolon ? ';' : ' ';
}

void Table::tooLong() const {
  fail(fieldLine_, fieldColumn_,
       "field " + std::to_string(fieldIndex_ + 1) + ": more than " +
           std::to_string(kMaxFieldBytes) + " bytes, too long for a number or a name");
}

void Table::append(int c) {
  if (field_.size() == kMaxFieldBytes) tooLong();
  field_ += static_cast<char>(c);
}

void Table::readQuoted() {
  get();  // the opening quote
  auto take = [&] {
    int c = in_.peek();
    if (c == '\n' || c == '\r') {
      lineEnd();  // CR LF is one line end
    } else {
      get();
    }
  };
  auto keep = [&](int c) { append(c == '\r' ? '\n' : c); };
  if (!unquote([&] { return in_.peek(); }, take, keep))
    fail(fieldLine_, fieldColumn_,
         "field " + std::to_string(fieldIndex_ + 1) + ": the quote is not closed");
  while (skippable(in_.peek())) get();
  int c = in_.peek();
  bool ends = c < 0 || c == '\n' || c == '\r' || c == '#' || c == '%' || c == delim_;
  if (!ends)
    fail(line_, column_,
         "field " + std::to_string(fieldIndex_ + 1) + ": text after the closing quote");
}

void Table::readPlain() {
  // Whole runs of the buffer at a time: this is where the time of a large file goes.
  auto stops = [&](unsigned char c) {
    return c == 0 || c == '\n' || c == '\r' || c == '#' || c == '%' ||
           (delim_ == ' ' ? isFieldBlank(c) : c == delim_);
  };
  while (true) {
    std::string_view span = in_.available();
    std::size_t n = 0;
    while (n < span.size() && !stops(static_cast<unsigned char>(span[n]))) ++n;
    if (field_.size() + n > kMaxFieldBytes) tooLong();
    field_.append(span.data(), n);
    column_ += static_cast<std::size_t>(std::count_if(span.begin(), span.begin() + n, [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    in_.skip(n);
    if (n < span.size() || span.empty()) break;
  }
  if (in_.peek() == 0) get();             // fails
  field_.resize(trimmed(field_).size());  // leading blanks were skipped already
}

Table::Event Table::next() {
  while (true) {
    if (delim_ == 0 && column_ == 1) sniff();
    while (skippable(in_.peek())) get();
    int c = in_.peek();
    if (c == 0) get();  // fails
    bool lineEnds = c < 0 || c == '\n' || c == '\r' || c == '#' || c == '%';
    if (lineEnds || (c == delim_ && delim_ != ' ')) {
      if (afterDelim_ || (c == delim_ && !lineEnds)) {  // an empty field
        field_.clear();
        quoted_ = false;
        fieldLine_ = line_;
        fieldColumn_ = column_;
        afterDelim_ = !lineEnds;
        if (!lineEnds) get();
        lineHasFields_ = true;
        return Event::Field;
      }
      if (c == '#' || c == '%') {
        while (in_.peek() >= 0 && in_.peek() != '\n' && in_.peek() != '\r') get();
        c = in_.peek();
      }
      endLine_ = line_;
      endColumn_ = column_;
      if (c >= 0) lineEnd();
      bool had = std::exchange(lineHasFields_, false);
      if (had) return Event::LineEnd;
      if (c < 0) return Event::End;
      continue;
    }
    field_.clear();
    fieldLine_ = line_;
    fieldColumn_ = column_;
    quoted_ = c == '"';
    if (quoted_) {
      readQuoted();
    } else {
      readPlain();
    }
    while (skippable(in_.peek())) get();
    afterDelim_ = delim_ != ' ' && in_.peek() == delim_;
    if (afterDelim_) get();
    lineHasFields_ = true;
    return Event::Field;
  }
}

// The first names of the header, for a message: "t, a, b" or "c1, c2, ..., c20, ...".
std::string Table::nameList() const {
  std::string list;
  for (std::size_t f = 0; f < cols_ && f < 20; ++f)
    list += (f ? ", " : "") + shown(f < names_.size() ? names_[f] : "");
  if (cols_ > 20) list += ", ...";
  return list;
}

std::string Table::fieldName(std::size_t f) const {
  std::string s = "field " + std::to_string(f + 1);
  if (header_ && f < names_.size() && !names_[f].empty()) s += " (" + shown(names_[f]) + ")";
  return s;
}

void Table::onField() {
  std::size_t f = fieldIndex_++;
  std::string_view text = quoted_ ? trimmed(field_) : std::string_view(field_);
  double re = 0, im = 0;
  bool number = !text.empty() && parseNumber(text, re, im);
  if (!firstDone_) {
    if (text.empty() && emptyField_ == kNoSlot) {
      emptyField_ = f;
      emptyLine_ = fieldLine_;
      emptyColumn_ = fieldColumn_;
    }
    firstHasText_ = firstHasText_ || (!text.empty() && !number);
    firstHasNumber_ = firstHasNumber_ || number;
    if (f == 0) firstStart_ = fieldLine_;
    if (f == kMaxElements)
      fail(fieldLine_, fieldColumn_, "more than " + std::to_string(kMaxElements) + " fields");
    // Names while they fit (a name past them matches nothing); numbers while the line may
    // still be numbers.
    if (names_.size() == f && nameBytes_ + text.size() <= kMaxHeaderBytes &&
        names_.size() < kMaxHeaderNames) {
      nameBytes_ += text.size();
      names_.emplace_back(trimmed(text));
    }
    if (firstHasText_) {
      firstRe_ = {};
      firstIm_ = {};
      return;
    }
    firstRe_.push_back(re);
    if (im != 0 || !firstIm_.empty()) {  // real until the first imaginary part
      firstIm_.resize(firstRe_.size() - 1, 0);
      firstIm_.push_back(im);
    }
    return;
  }
  if (f >= cols_)
    fail(
        fieldLine_, fieldColumn_,
        "more fields than the " + std::to_string(cols_) + " on line " + std::to_string(firstLine_));
  if (text.empty()) fail(fieldLine_, fieldColumn_, fieldName(f) + " is empty");
  if (!number) fail(fieldLine_, fieldColumn_, fieldName(f) + ": bad number '" + shown(text) + "'");
  if (slots_[f] != kNoSlot) keep(slots_[f], re, im);
}

void Table::keep(std::size_t slot, double re, double im) {
  rowRe_[slot] = re;
  rowIm_[slot] = im;
}

void Table::pushRow(std::size_t line, std::size_t column) {
  std::size_t k = kept_.size();
  if (re_.size() + k > kMaxElements)
    fail(line, column, "more than " + std::to_string(kMaxElements) + " numbers");
  re_.insert(re_.end(), rowRe_.begin(), rowRe_.end());
  bool complex = std::any_of(rowIm_.begin(), rowIm_.end(), [](double x) { return x != 0; });
  if (complex || !im_.empty()) {  // real until the first imaginary part
    im_.resize(re_.size() - k, 0);
    im_.insert(im_.end(), rowIm_.begin(), rowIm_.end());
  }
  std::fill(rowIm_.begin(), rowIm_.end(), 0);
  ++rows_;
}

void Table::onFirstLineEnd() {
  firstDone_ = true;
  cols_ = fieldIndex_;
  firstLine_ = endLine_;
  header_ = firstHasText_;
  resolve();
  if (header_) {
    firstRe_ = {};
    firstIm_ = {};
    return;
  }
  if (emptyField_ != kNoSlot) fail(emptyLine_, emptyColumn_, fieldName(emptyField_) + " is empty");
  names_ = {};
  for (std::size_t f = 0; f < cols_; ++f)
    if (slots_[f] != kNoSlot) keep(slots_[f], firstRe_[f], firstIm_.empty() ? 0 : firstIm_[f]);
  firstRe_ = {};
  firstIm_ = {};
  pushRow(endLine_, endColumn_);
}

void Table::onLineEnd() {
  if (!firstDone_) return onFirstLineEnd();
  if (fieldIndex_ != cols_)
    fail(endLine_, endColumn_,
         plural(fieldIndex_, "field") + ", but line " + std::to_string(firstLine_) + " has " +
             std::to_string(cols_));
  pushRow(endLine_, endColumn_);
}

// Which fields are kept, from the selector and the first line.
void Table::resolve() {
  slots_.assign(cols_, kNoSlot);
  kept_.clear();
  auto use = [&](std::size_t f, const std::string& what) {
    if (slots_[f] != kNoSlot) failSelection(what + " is selected twice");
    slots_[f] = kept_.size();
    kept_.push_back(f);
  };
  if (!picks_) {
    for (std::size_t f = 0; f < cols_; ++f) use(f, "");
  } else {
    for (const ColumnPick& p : *picks_) {
      if (!p.byName) {
        if (p.index == 0 || p.index > cols_)
          failSelection("column " + std::to_string(p.index) + " is out of range: the file has " +
                        plural(cols_, "column"));
        use(p.index - 1, "column " + std::to_string(p.index));
        continue;
      }
      std::string quotedName = "'" + shown(p.name) + "'";
      if (!header_)
        failSelection("no header line, so no column is named " + quotedName +
                      "; select columns by number");
      std::vector<std::size_t> found;
      for (std::size_t f = 0; f < cols_; ++f)
        if (f < names_.size() && names_[f] == p.name) found.push_back(f);
      if (found.empty() && names_.size() < cols_)
        failSelection("no column is named " + quotedName + ": only the first " +
                      withCommas(names_.size()) + " names of the header are kept (of " +
                      withCommas(cols_) + "); select the column by number");
      if (found.empty())
        failSelection("no column is named " + quotedName + " (the header has: " + nameList() + ")");
      if (found.size() > 1)
        failSelection("the header names columns " + std::to_string(found[0] + 1) + " and " +
                      std::to_string(found[1] + 1) + " " + quotedName + "; select one by number");
      use(found[0], "column " + std::to_string(found[0] + 1) + " (" + quotedName + ")");
    }
  }
  rowRe_.assign(kept_.size(), 0);
  rowIm_.assign(kept_.size(), 0);
}

// UTF-16 (what some Windows tools write by default): a byte-order mark, or ASCII with a NUL
// byte before or after each character. It is named, rather than refused as binary at its
// first NUL byte.
void Table::refuseUtf16() {
  int b0 = in_.peek(0), b1 = in_.peek(1);
  bool mark = (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
  bool interleaved = b0 >= 0 && b1 >= 0 && (b0 == 0) != (b1 == 0);
  for (std::size_t k = 2; interleaved && k + 1 < 64; k += 2) {
    int c0 = in_.peek(k), c1 = in_.peek(k + 1);
    if (c0 < 0 || c1 < 0) break;
    interleaved = (c0 == 0) == (b0 == 0) && (c1 == 0) == (b1 == 0);
  }
  if (mark || interleaved)
    throw InputError({name_},
                     "this is UTF-16 text, which is not read here: save the file as UTF-8");
}

Value Table::read(TableInfo* info) {
  refuseUtf16();
  if (in_.peek(0) == 0xEF && in_.peek(1) == 0xBB && in_.peek(2) == 0xBF)
    for (int k = 0; k < 3; ++k) in_.skip();
  for (Event e; (e = next()) != Event::End;) {
    if (e == Event::Field) {
      onField();
    } else {
      onLineEnd();
      fieldIndex_ = 0;
    }
  }
  if (!firstDone_ && picks_) resolve();  // an empty file: every pick is out of range
  std::size_t k = kept_.size();
  if (info) {
    info->fileColumns = cols_;
    info->header = header_;
    info->note.clear();
    if (header_ && firstHasNumber_)
      info->note = name_ + ": line " + std::to_string(firstStart_) + " is read as a header (" +
                   nameList() + ")";
    info->columns.clear();
    info->columnNames.clear();
    for (std::size_t f : kept_) {
      info->columns.push_back(f + 1);
      info->columnNames.push_back(header_ && f < names_.size() ? names_[f] : std::string());
    }
  }
  if (!firstDone_) return Value::real(0, 0, {});
  // Row-major rows x k is column-major k x rows: transpose it.
  Value v = k == 1
                ? Value::complex(rows_, 1, std::move(re_), std::move(im_))
                : Value::complex(rows_, k, transposed(re_, k, rows_),
                                 im_.empty() ? std::vector<double>{} : transposed(im_, k, rows_));
  dropZeroImag(v);
  return v;
}

}  // namespace

bool parseNumber(std::string_view t, double& re, double& im) {
  std::size_t i = 0;
  re = im = 0;
  if (!signedReal(t, i, re)) return false;
  if (i == t.size()) return true;
  if (unitAt(t, i)) {
    std::swap(re, im);
    return i == t.size();
  }
  if (t[i] != '+' && t[i] != '-') return false;
  return signedReal(t, i, im) && unitAt(t, i) && i == t.size();
}

std::vector<ColumnPick> parseSelector(std::string_view selector, const std::string& file) {
  std::vector<ColumnPick> picks;
  std::string all(selector);
  auto fail = [&](const std::string& detail) {
    throw InputError({file}, "column selector '" + shown(all) + "': " + detail);
  };
  std::size_t i = 0;
  while (true) {
    while (i < selector.size() && isFieldBlank(selector[i])) ++i;
    ColumnPick p;
    if (i < selector.size() && selector[i] == '"') {
      std::string name;
      ++i;
      auto peek = [&] {
        return i < selector.size() ? static_cast<unsigned char>(selector[i]) : -1;
      };
      if (!unquote(
              peek, [&] { ++i; }, [&](int c) { name += static_cast<char>(c); }))
        fail("a quoted name is not closed");
      while (i < selector.size() && isFieldBlank(selector[i])) ++i;
      if (i < selector.size() && selector[i] != ',') fail("text after a quoted name");
      p.byName = true;
      p.name = std::string(trimmed(name));
    } else {
      std::size_t end = std::min(selector.find(',', i), selector.size());
      std::string_view item = trimmed(selector.substr(i, end - i));
      i = end;
      if (item.empty()) fail("an empty item");
      bool digits =
          std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        // Digits are always a column number; one past any file's width is out of range.
        std::size_t n = 0;
        for (char c : item) n = std::min<std::size_t>(n * 10 + (c - '0'), kMaxElements + 1);
        if (n == 0) fail("columns count from 1");
        p.index = n;
      } else {
        p.byName = true;
        p.name = std::string(item);
      }
    }
    picks.push_back(std::move(p));
    if (i == selector.size()) break;
    ++i;  // the comma
    if (i == selector.size()) fail("an empty item");
  }
  return picks;
}

Value readTable(std::istream& in, const std::string& name, const std::vector<ColumnPick>* picks,
                TableInfo* info) {
  return Table(in, name, picks).read(info);
}

}  // namespace mexcall
