// UTF-8 and UTF-16: the one codec of the runtime, mexcall and the bridges. Header-only, so that
// each library compiles its own copy and none depends on another for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf {

// The code point that starts at byte `i` of `s`, and its length in bytes; 0 for an invalid
// sequence: a bad lead or continuation byte, a sequence cut short, an overlong form, a
// surrogate or a value past U+10FFFF.
inline std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  bool bad = cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
  return bad ? 0 : len;
}

// Appends the UTF-8 form of one code point (at most U+10FFFF).
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends the UTF-8 form of UTF-16 `in`; an unpaired surrogate becomes U+FFFD.
inline void appendUtf8(std::string& out, std::u16string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
}

inline std::string toUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  appendUtf8(out, in);
  return out;
}

// Appends the UTF-16 form of UTF-8 `in`. False at the first invalid sequence, with
// `badOffset` its byte offset; what came before it has been appended.
inline bool appendUtf16(std::u16string& out, std::string_view in, std::size_t& badOffset) {
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    std::size_t len = decodeOne(in, i, cp);
    if (len == 0) {
      badOffset = i;
      return false;
    }
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    i += len;
  }
  return true;
}

// UTF-8 `in` as UTF-16; each invalid sequence becomes U+FFFD.
inline std::u16string toUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  std::size_t bad = 0;
  while (!appendUtf16(out, in, bad)) {
    out += u'\uFFFD';
    in.remove_prefix(bad + 1);
  }
  return out;
}

#if defined(_WIN32)
// The wide text of the Windows API (UTF-16 in wchar_t) from and to UTF-8: the command line,
// file names and module paths cross here, one conversion each way.
inline std::wstring toWide(std::string_view in) {
  std::u16string u = toUtf16(in);
  return std::wstring(u.begin(), u.end());
}
inline std::string fromWide(std::wstring_view in) {
  std::u16string u(in.begin(), in.end());
  return toUtf8(u);
}
#endif

}  // namespace utf
