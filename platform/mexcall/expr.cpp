// The argument language of mexcall: a lexer, a parser that checks the grammar before a
// second pass evaluates, and the arithmetic on values. It reads no files (argument.cpp does).
#include "platform/mexcall/expr.h"

#include <cmath>
#include <complex>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/mexcall/number.h"

namespace mexcall {
namespace {

using Cx = std::complex<double>;

constexpr int kMaxDepth = 200;  // nested parentheses, brackets, unary signs, calls
constexpr double kEps = std::numeric_limits<double>::epsilon();

[[noreturn]] void fail(std::size_t column, const std::string& detail) {
  throw InputError({"", 0, column}, detail);
}

// ---- Tokens -------------------------------------------------------------------------------

enum class Tok {
  Number,
  Name,
  Text,
  Plus,
  Minus,
  Times,
  Divide,
  ETimes,
  EDivide,
  Power,
  EPower,
  CTranspose,
  Transpose,
  Colon,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Semicolon,
  End
};

struct Token {
  Token(Tok k, std::size_t c, std::string t) : kind(k), column(c), text(std::move(t)) {}
  Tok kind;
  std::size_t column;  // 1-based, in code points
  std::string text;    // the spelling
  double number = 0;
  bool imaginary = false;
  std::u16string chars;  // Text: the content, quotes undone
};

bool isTokenBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || isDigit(c);
}

bool endsValue(Tok k) {
  return k == Tok::Number || k == Tok::Name || k == Tok::Text || k == Tok::RParen ||
         k == Tok::RBracket || k == Tok::CTranspose || k == Tok::Transpose;
}

// Splits an expression into tokens. Inside brackets it turns blanks that separate elements
// into commas and newlines into semicolons, so the parser sees only explicit separators.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  std::vector<Token> run();

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Token> out_;
  std::vector<char> nest_;                       // the open '[' and '('
  std::size_t seenOffset_ = 0, seenColumn_ = 1;  // where column() last counted to

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  std::size_t column(std::size_t k);
  bool afterValue() const { return !out_.empty() && endsValue(out_.back().kind); }
  bool inBrackets() const { return !nest_.empty() && nest_.back() == '['; }
  bool startsElement() const;
  void push(Tok kind, std::size_t length);
  void number();
  void name();
  void text();
  void symbol();
};

// The column of byte k, counting on from the last one asked for (k only grows), so that
// a long argument takes linear time.
std::size_t Lexer::column(std::size_t k) {
  if (k < seenOffset_) {
    seenOffset_ = 0;
    seenColumn_ = 1;
  }
  seenColumn_ += columnAt(s_.substr(seenOffset_), k - seenOffset_) - 1;
  seenOffset_ = k;
  return seenColumn_;
}

// Whether the blank-preceded token at i_ starts a new element of a matrix row.
bool Lexer::startsElement() const {
  char c = at(i_), d = at(i_ + 1);
  if (c == '+' || c == '-') return d != '\0' && !isTokenBlank(d) && d != '\n';
  return isDigit(c) || (c == '.' && isDigit(d)) || isNameStart(c) || c == '(' || c == '[' ||
         c == '\'';
}

void Lexer::push(Tok kind, std::size_t length) {
  out_.emplace_back(kind, column(i_), std::string(s_.substr(i_, length)));
  i_ += length;
}

void Lexer::number() {
  std::size_t start = i_, len = scanDecimal(s_.substr(i_));
  std::size_t end = i_ + len;
  bool imaginary = (at(end) == 'i' || at(end) == 'j') && !isNameChar(at(end + 1));
  if (imaginary) ++end;
  if (isNameChar(at(end))) {
    while (isNameChar(at(end))) ++end;
    fail(column(start), "bad number '" + std::string(s_.substr(start, end - start)) + "'");
  }
  double value = decimalValue(s_.substr(start, len));
  push(Tok::Number, end - start);
  out_.back().number = value;
  out_.back().imaginary = imaginary;
}

void Lexer::name() {
  std::size_t end = i_;
  while (isNameChar(at(end))) ++end;
  push(Tok::Name, end - i_);
}

// A quoted text; '' inside stands for one quote.
void Lexer::text() {
  std::string content;
  std::size_t k = i_ + 1;
  while (true) {
    if (k >= s_.size()) fail(column(i_), "text is not closed with a quote");
    if (s_[k] == '\'') {
      if (at(k + 1) != '\'') break;
      ++k;
    }
    content += s_[k++];
  }
  std::size_t bad = 0;
  std::u16string chars;
  utf8ToUtf16(content, chars, bad);  // evaluate() checked the encoding already
  push(Tok::Text, k + 1 - i_);
  out_.back().chars = std::move(chars);
}

void Lexer::symbol() {
  char c = at(i_), d = at(i_ + 1);
  if (c == '.') {
    static constexpr std::pair<char, Tok> kDotted[] = {
        {'*', Tok::ETimes}, {'/', Tok::EDivide}, {'^', Tok::EPower}, {'\'', Tok::Transpose}};
    for (auto [ch, kind] : kDotted)
      if (d == ch) return push(kind, 2);
    fail(column(i_), "unexpected '.'");
  }
  static constexpr std::pair<char, Tok> kSingle[] = {
      {'+', Tok::Plus},     {'-', Tok::Minus},    {'*', Tok::Times},  {'/', Tok::Divide},
      {'^', Tok::Power},    {':', Tok::Colon},    {'(', Tok::LParen}, {')', Tok::RParen},
      {'[', Tok::LBracket}, {']', Tok::RBracket}, {',', Tok::Comma},  {';', Tok::Semicolon}};
  for (auto [ch, kind] : kSingle) {
    if (c != ch) continue;
    if (c == '(' || c == '[') nest_.push_back(c);
    if ((c == ')' || c == ']') && !nest_.empty() && nest_.back() == (c == ')' ? '(' : '['))
      nest_.pop_back();
    return push(kind, 1);
  }
  if (c == '@') fail(column(i_), "'@FILE' must be a whole argument");
  std::size_t end = i_ + 1;
  while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
  fail(column(i_), "unexpected character '" + std::string(s_.substr(i_, end - i_)) + "'");
}

std::vector<Token> Lexer::run() {
  bool blank = false;
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (isTokenBlank(c) || (c == '\n' && !inBrackets())) {
      blank = true;
      ++i_;
      continue;
    }
    if (c == '\n') {
      push(Tok::Semicolon, 1);
      continue;
    }
    bool separated = blank && inBrackets();
    if (separated && afterValue() && startsElement())
      out_.emplace_back(Tok::Comma, column(i_), " ");
    if (c == '\'' && afterValue() && !separated) {
      push(Tok::CTranspose, 1);
    } else if (c == '\'') {
      text();
    } else if (isDigit(c) || (c == '.' && isDigit(at(i_ + 1)))) {
      number();
    } else if (isNameStart(c)) {
      name();
    } else {
      symbol();
    }
    blank = false;
  }
  out_.emplace_back(Tok::End, column(s_.size()), "");
  return std::move(out_);
}

// ---- Arithmetic ---------------------------------------------------------------------------

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Cx element(const Value& v, std::size_t k) {
  return {v.re[k], v.im.empty() ? 0.0 : v.im[k]};
}

// Stores z as element k, giving v an imaginary part only when some element needs one.
void store(Value& v, std::size_t k, Cx z) {
  v.re[k] = z.real();
  if (z.imag() == 0 && v.im.empty()) return;
  if (v.im.empty()) v.im.assign(v.numel(), 0);
  v.im[k] = z.imag();
}

void requireNumbers(const Value& v, const Token& where) {
  if (v.kind != Value::Kind::Double)
    fail(where.column, "'" + where.text + "' does not apply to text");
}

// Applies f to every element: f(double) for a real array, f(Cx) for a complex one.
template <class F>
Value mapElements(const Value& v, const Token& where, F f) {
  requireNumbers(v, where);
  Value out = Value::real(v.rows, v.cols, std::vector<double>(v.numel()));
  for (std::size_t k = 0; k < v.numel(); ++k)
    store(out, k, v.isComplex() ? Cx(f(element(v, k))) : Cx(f(v.re[k])));
  return out;
}

// Applies f pairwise, a scalar operand standing for every element of the other.
template <class F>
Value elementwise(const Value& a, const Value& b, const Token& op, F f) {
  requireNumbers(a, op);
  requireNumbers(b, op);
  const Value& shape = a.isScalar() ? b : a;
  if (!a.isScalar() && !b.isScalar() && (a.rows != b.rows || a.cols != b.cols))
    fail(op.column, "'" + op.text + "' needs operands of the same size or a scalar, not " +
                        sizeText(a) + " and " + sizeText(b));
  Value out = Value::real(shape.rows, shape.cols, std::vector<double>(shape.numel()));
  bool complex = a.isComplex() || b.isComplex();
  for (std::size_t k = 0; k < out.numel(); ++k) {
    std::size_t ka = a.isScalar() ? 0 : k, kb = b.isScalar() ? 0 : k;
    store(out, k, complex ? Cx(f(element(a, ka), element(b, kb))) : Cx(f(a.re[ka], b.re[kb])));
  }
  return out;
}

// x^n by repeated squaring: exact for small integer powers of complex numbers (i^2 == -1).
Cx integerPower(Cx x, long long n) {
  unsigned long long m = n < 0 ? -static_cast<unsigned long long>(n) : n;
  Cx r = 1;
  for (; m; m >>= 1, x *= x)
    if (m & 1) r *= x;
  return n < 0 ? Cx(1) / r : r;
}

const auto power =
    Overload{// A negative base with a fractional exponent has a complex power.
             [](double x, double y) {
               if (x < 0 && std::isfinite(y) && y != std::floor(y)) return std::pow(Cx(x), Cx(y));
               return Cx(std::pow(x, y));
             },
             [](Cx x, Cx y) {
               if (y.imag() == 0 && y.real() == std::floor(y.real()) && std::fabs(y.real()) <= 1024)
                 return integerPower(x, static_cast<long long>(y.real()));
               return std::pow(x, y);
             }};

Value negate(Value v, const Token& op) {
  requireNumbers(v, op);
  for (double& x : v.re) x = -x;
  for (double& x : v.im) x = -x;
  return v;
}

Value transpose(Value v, bool conjugate) {
  if (v.kind == Value::Kind::Char) {
    v.chars = transposed(v.chars, v.rows, v.cols);
  } else {
    v.re = transposed(v.re, v.rows, v.cols);
    if (v.isComplex()) v.im = transposed(v.im, v.rows, v.cols);
    if (conjugate)
      for (double& x : v.im) x = -x;
  }
  std::swap(v.rows, v.cols);
  return v;
}

Value binary(const Token& op, const Value& a, const Value& b) {
  auto add = [](auto x, auto y) { return x + y; };
  auto sub = [](auto x, auto y) { return x - y; };
  auto mul = [](auto x, auto y) { return x * y; };
  auto div = [](auto x, auto y) { return x / y; };
  switch (op.kind) {
    case Tok::Plus:
      return elementwise(a, b, op, add);
    case Tok::Minus:
      return elementwise(a, b, op, sub);
    case Tok::ETimes:
      return elementwise(a, b, op, mul);
    case Tok::EDivide:
      return elementwise(a, b, op, div);
    case Tok::EPower:
      return elementwise(a, b, op, power);
    case Tok::Times:
      if (!a.isScalar() && !b.isScalar())
        fail(op.column, "'*' needs a scalar on one side, not " + sizeText(a) + " and " +
                            sizeText(b) + "; use '.*' for an element-wise product");
      return elementwise(a, b, op, mul);
    case Tok::Divide:
      if (!b.isScalar())
        fail(op.column, "'/' needs a scalar divisor, not " + sizeText(b) +
                            "; use './' for element-wise division");
      return elementwise(a, b, op, div);
    case Tok::Power:
      if (!a.isScalar() || !b.isScalar())
        fail(op.column, "'^' needs scalars, not " + sizeText(a) + " and " + sizeText(b) +
                            "; use '.^' for element-wise powers");
      return elementwise(a, b, op, power);
    default:
      fail(op.column, "unexpected '" + op.text + "'");
  }
}

// ---- Functions and names ------------------------------------------------------------------

Value callFunction(const Token& fn, const Value& x) {
  auto each = [&](auto f) { return mapElements(x, fn, f); };
  auto parts = [&](double (*f)(double)) {
    return each(Overload{[f](double v) { return f(v); },
                         [f](Cx z) { return Cx(f(z.real()), f(z.imag())); }});
  };
  const std::string& n = fn.text;
  if (n == "sin") return each([](auto z) { return std::sin(z); });
  if (n == "cos") return each([](auto z) { return std::cos(z); });
  if (n == "exp") return each([](auto z) { return std::exp(z); });
  if (n == "abs") return each([](auto z) { return std::abs(z); });
  if (n == "real") return each([](auto z) { return std::real(z); });
  if (n == "imag") return each([](auto z) { return std::imag(z); });
  if (n == "conj") return each([](auto z) { return std::conj(Cx(z)); });
  if (n == "floor") return parts([](double v) { return std::floor(v); });
  if (n == "round") return parts([](double v) { return std::round(v); });
  if (n == "sqrt")  // the square root of a negative real is imaginary
    return each(Overload{[](double v) { return v < 0 ? Cx(0, std::sqrt(-v)) : Cx(std::sqrt(v)); },
                         [](Cx z) { return std::sqrt(z); }});
  fail(fn.column, "unknown function '" + n + "'");
}

bool isFunction(std::string_view name) {
  for (std::string_view f :
       {"sin", "cos", "exp", "sqrt", "abs", "real", "imag", "conj", "floor", "round"})
    if (name == f) return true;
  return false;
}

Value constant(const Token& t) {
  const std::string& n = t.text;
  if (n == "pi") return Value::scalar(std::numbers::pi);
  if (n == "eps") return Value::scalar(kEps);
  if (n == "Inf" || n == "inf") return Value::scalar(std::numeric_limits<double>::infinity());
  if (n == "NaN" || n == "nan") return Value::scalar(std::numeric_limits<double>::quiet_NaN());
  if (n == "i" || n == "j") return Value::scalar(0, 1);
  fail(t.column, "unknown name '" + n + "'");
}

// ---- Ranges -------------------------------------------------------------------------------

double rangeBound(const Value& v, std::size_t column, const char* what) {
  if (v.kind != Value::Kind::Double || !v.isScalar() || v.isComplex())
    fail(column, std::string("the ") + what + " of a range must be a real scalar, not " +
                     (v.kind == Value::Kind::Char ? "text" : "a " + sizeText(v) + " array"));
  return v.re[0];
}

// s + e == x + y exactly (round to nearest, no overflow).
void twoSum(double x, double y, double& s, double& e) {
  s = x + y;
  double yy = s - x;
  e = (x - (s - yy)) + (y - yy);
}

// The sign of the exact sum of `terms`. The sum is grown as an expansion of non-overlapping
// parts of increasing magnitude, whose largest nonzero part has the sign of the whole.
int exactSign(std::initializer_list<double> terms) {
  double parts[8];
  std::size_t n = 0;
  for (double t : terms) {
    double q = t;
    for (std::size_t k = 0; k < n; ++k) twoSum(q, parts[k], q, parts[k]);
    parts[n++] = q;
  }
  while (n > 0 && parts[n - 1] == 0) --n;
  return n == 0 ? 0 : parts[n - 1] > 0 ? 1 : -1;
}

// a:step:b as a range when every one of its n elements is a + k*step, as computed below: the
// first is a itself (a + 0*step, unless that is the other zero) and the last is not clamped.
bool asRange(double a, double step, double b, std::size_t n, double slack, Value& r) {
  double end = a + static_cast<double>(n - 1) * step;
  bool clamped = (step > 0 ? end > b : end < b) || std::fabs(end - b) <= slack * 2;
  if (clamped && (end != b || std::signbit(end) != std::signbit(b))) return false;
  if (std::signbit(a + 0.0 * step) != std::signbit(a)) return false;
  r = Value::real(1, n, {});
  r.range = true;
  r.rangeFirst = a;
  r.rangeStep = step;
  return true;
}

// The elements of a:step:b. The count is the number of whole k >= 0 for which a + k*step is
// not past b, decided exactly, at any magnitude. When an operand is not a whole number, b
// may be passed by a little (2 eps of |a| + |b|, at most 2^-20 of a step) to allow for the
// rounding of decimal operands, so 0:0.1:1 has 11 elements; the last element of a longer
// range is then clamped to b.
Value range(double a0, double step0, double b0, std::size_t column) {
  if (!std::isfinite(a0) || !std::isfinite(b0) || std::isnan(step0))
    fail(column, "range bounds must be finite");
  if (step0 == 0 || (b0 - a0) * step0 < 0) return Value::real(1, 0, {});
  // Counted upward: -a:-step:-b has the count of a:step:b.
  double a = step0 < 0 ? -a0 : a0, b = step0 < 0 ? -b0 : b0, step = std::fabs(step0);
  auto isWhole = [](double x) { return x == std::floor(x); };
  double tolerance = 0;  // in steps
  if (!isWhole(a) || !isWhole(b) || !isWhole(step))
    tolerance = std::min(2 * kEps * (std::fabs(a) + std::fabs(b)) / step, 0x1p-20);
  // Halved operands keep every sum below here finite.
  double half = step / 2, slack = tolerance * half;
  auto within = [&](double k) {
    double p = k * half;
    if (!std::isfinite(p)) return false;
    return exactSign({a / 2, p, std::fma(k, half, -p), -b / 2, -slack}) <= 0;
  };
  double last = 0;  // the index of the last element
  if (std::isfinite(step)) {
    double estimate = (b / 2 - a / 2) / step * 2 + tolerance;
    last = std::floor(std::min(estimate, static_cast<double>(kMaxElements) + 1));
    while (last > 0 && !within(last)) --last;
    while (last <= static_cast<double>(kMaxElements) && within(last + 1)) ++last;
  }
  if (!(last < static_cast<double>(kMaxElements)))
    fail(column, "range has more than " + std::to_string(kMaxElements) + " elements");
  std::size_t n = static_cast<std::size_t>(last) + 1;
  // Near the top of the range of doubles, k*step alone may overflow where a + k*step does not.
  bool huge = std::max(std::fabs(a0), std::fabs(b0)) > 0x1p1000 ||
              std::fabs(step0) * static_cast<double>(n) > 0x1p1000;
  if (Value r; n > 1 && !huge && asRange(a0, step0, b0, n, slack, r)) return r;
  std::vector<double> x(n);
  x[0] = a0;  // not a + 0 * step, which is NaN for an infinite step
  for (std::size_t k = 1; k < n; ++k) {
    double dk = static_cast<double>(k);
    x[k] = huge ? std::fma(dk, step0, a0) : a0 + dk * step0;
  }
  double& end = x[n - 1];
  if (n > 1 && ((step0 > 0 ? end > b0 : end < b0) || std::fabs(end - b0) <= slack * 2)) end = b0;
  return Value::real(1, n, std::move(x));
}

// ---- Matrices -----------------------------------------------------------------------------

struct Element {
  Value value;
  std::size_t column;
};

// Joins elements side by side (horizontal) or one above another. Empty elements are
// skipped, as long as something is left.
Value concatenate(std::vector<Element>& parts, bool horizontal) {
  std::vector<Element*> kept;
  for (Element& p : parts)
    if (p.value.numel() > 0) kept.push_back(&p);
  if (kept.empty()) return parts.empty() ? Value::real(0, 0, {}) : std::move(parts[0].value);
  const Value& first = kept[0]->value;
  std::size_t rows = 0, cols = 0;
  bool complex = false;
  for (Element* p : kept) {
    const Value& v = p->value;
    if (v.kind != first.kind) fail(p->column, "a matrix cannot mix text and numbers");
    if (horizontal ? v.rows != first.rows : v.cols != first.cols)
      fail(p->column, std::string("cannot put a ") + sizeText(v) + " array " +
                          (horizontal ? "beside" : "below") + " a " + sizeText(first) + " one");
    if (horizontal) {
      rows = v.rows;
      cols += v.cols;
    } else {
      rows += v.rows;
      cols = v.cols;
    }
    complex = complex || v.isComplex();
  }
  std::size_t n = checkedCount(rows, cols, {"", 0, kept[0]->column});
  Value out = first.kind == Value::Kind::Char ? Value::text(rows, cols, std::u16string(n, 0))
                                              : Value::real(rows, cols, std::vector<double>(n));
  if (complex) out.im.assign(n, 0);
  std::size_t offset = 0;  // rows or columns placed so far
  for (Element* p : kept) {
    const Value& v = p->value;
    for (std::size_t c = 0; c < v.cols; ++c) {
      for (std::size_t r = 0; r < v.rows; ++r) {
        std::size_t from = r + c * v.rows;
        std::size_t to = horizontal ? r + (offset + c) * rows : offset + r + c * rows;
        if (out.kind == Value::Kind::Char) {
          out.chars[to] = v.chars[from];
        } else {
          out.re[to] = v.re[from];
          if (v.isComplex()) out.im[to] = v.im[from];
        }
      }
    }
    offset += horizontal ? v.cols : v.rows;
  }
  return out;
}

// ---- Parser -------------------------------------------------------------------------------

// Recursive descent over the tokens, evaluating as it goes. A checking parser only reads the
// grammar (and the names), so that a fault at the end of an expression is reported before any
// of its values, which may be large, is computed.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, bool checking) : t_(tokens), checking_(checking) {}
  Value parse();

 private:
  const std::vector<Token>& t_;
  bool checking_;
  std::size_t pos_ = 0;
  int depth_ = 0;

  static Value placeholder() { return Value::scalar(0); }

  // Counts one level of nesting for as long as it lives.
  struct Nest {
    int& depth;
    Nest(int& d, std::size_t column) : depth(d) {
      if (++depth > kMaxDepth) fail(column, "expression is nested too deeply");
    }
    ~Nest() { --depth; }
  };

  const Token& peek() const { return t_[pos_]; }
  bool at(Tok k) const { return peek().kind == k; }
  const Token& next() { return t_[pos_++]; }
  [[noreturn]] void unexpected() const;
  void expect(Tok k, const char* what);

  Value rangeExpr();
  Value sum();
  Value product();
  Value unary();
  Value powerExpr();
  Value postfix();
  Value primary();
  Value matrix();
};

void Parser::unexpected() const {
  const Token& t = peek();
  if (t.kind == Tok::End) fail(t.column, "unexpected end of expression");
  if (t.kind == Tok::Comma && t.text == " ") fail(t.column, "unexpected element");
  fail(t.column, "unexpected '" + t.text + "'");
}

void Parser::expect(Tok k, const char* what) {
  if (!at(k)) {
    if (at(Tok::End)) fail(peek().column, std::string("expected ") + what);
    unexpected();
  }
  next();
}

Value Parser::parse() {
  if (at(Tok::End)) fail(1, "empty expression");
  Value v = rangeExpr();
  if (!at(Tok::End)) unexpected();
  return v;
}

Value Parser::rangeExpr() {
  Nest nest(depth_, peek().column);
  Value first = sum();
  if (!at(Tok::Colon)) return first;
  std::size_t column = next().column;
  Value second = sum();
  bool stepped = at(Tok::Colon);
  Value third;
  if (stepped) {
    next();
    third = sum();
  }
  if (checking_) return placeholder();
  double a = rangeBound(first, column, "start");
  if (!stepped) return range(a, 1, rangeBound(second, column, "end"), column);
  return range(a, rangeBound(second, column, "step"), rangeBound(third, column, "end"), column);
}

Value Parser::sum() {
  Value v = product();
  while (at(Tok::Plus) || at(Tok::Minus)) {
    const Token& op = next();
    Value rhs = product();
    if (!checking_) v = binary(op, v, rhs);
  }
  return v;
}

Value Parser::product() {
  Value v = unary();
  while (at(Tok::Times) || at(Tok::Divide) || at(Tok::ETimes) || at(Tok::EDivide)) {
    const Token& op = next();
    Value rhs = unary();
    if (!checking_) v = binary(op, v, rhs);
  }
  return v;
}

Value Parser::unary() {
  if (!at(Tok::Minus) && !at(Tok::Plus)) return powerExpr();
  const Token& op = next();
  Nest nest(depth_, op.column);
  Value v = unary();
  if (checking_) return v;
  if (op.kind == Tok::Plus) {
    requireNumbers(v, op);
    return v;
  }
  return negate(std::move(v), op);
}

// Powers bind tighter than unary minus (-2.^2 is -4) but take a signed exponent (2.^-1).
Value Parser::powerExpr() {
  Value v = postfix();
  while (at(Tok::Power) || at(Tok::EPower)) {
    const Token& op = next();
    bool negative = false;
    for (; at(Tok::Minus) || at(Tok::Plus); next()) negative ^= at(Tok::Minus);
    Value exponent = postfix();
    if (!checking_) v = binary(op, v, negative ? negate(std::move(exponent), op) : exponent);
  }
  return v;
}

Value Parser::postfix() {
  Value v = primary();
  while (at(Tok::CTranspose) || at(Tok::Transpose)) {
    bool conjugate = next().kind == Tok::CTranspose;
    if (!checking_) v = transpose(std::move(v), conjugate);
  }
  return v;
}

Value Parser::primary() {
  const Token& t = peek();
  switch (t.kind) {
    case Tok::Number:
      next();
      return t.imaginary ? Value::scalar(0, t.number) : Value::scalar(t.number);
    case Tok::Text:
      next();
      return t.chars.empty() ? Value::text(0, 0, {}) : Value::text(1, t.chars.size(), t.chars);
    case Tok::LParen: {
      next();
      Value v = stored(rangeExpr());
      expect(Tok::RParen, "')'");
      return v;
    }
    case Tok::LBracket:
      return matrix();
    case Tok::Name: {
      next();
      if (!isFunction(t.text)) return constant(t);
      if (!at(Tok::LParen)) fail(t.column, "'" + t.text + "' needs an argument in parentheses");
      next();
      Value arg = stored(rangeExpr());
      if (at(Tok::Comma)) fail(peek().column, "'" + t.text + "' takes one argument");
      expect(Tok::RParen, "')'");
      return checking_ ? placeholder() : callFunction(t, arg);
    }
    default:
      unexpected();
  }
}

// [a, b; c, d]: commas (or blanks) separate elements, semicolons (or newlines) rows.
Value Parser::matrix() {
  Nest nest(depth_, peek().column);
  next();
  std::vector<Element> rows, row;
  bool afterComma = false;
  auto endRow = [&] {
    if (row.empty()) return;
    std::size_t column = row[0].column;
    rows.push_back({checking_ ? placeholder() : concatenate(row, true), column});
    row.clear();
  };
  while (!at(Tok::RBracket)) {
    if (at(Tok::End)) fail(peek().column, "expected ']'");
    if (at(Tok::Semicolon)) {
      endRow();
      afterComma = false;
      next();
    } else if (at(Tok::Comma)) {
      if (row.empty() || afterComma) fail(peek().column, "expected a value before ','");
      afterComma = true;
      next();
    } else {
      if (!row.empty() && !afterComma) unexpected();
      std::size_t column = peek().column;
      row.push_back({stored(rangeExpr()), column});
      afterComma = false;
    }
  }
  next();
  endRow();
  return checking_ ? placeholder() : concatenate(rows, false);
}

}  // namespace

Value evaluate(std::string_view text, bool ranges) {
  std::u16string unused;
  std::size_t bad = 0;
  if (!utf8ToUtf16(text, unused, bad)) fail(columnAt(text, bad), "invalid UTF-8");
  std::vector<Token> tokens = Lexer(text).run();
  Parser(tokens, true).parse();
  Value v = Parser(tokens, false).parse();
  if (!ranges) store(v);
  return v;
}

}  // namespace mexcall
