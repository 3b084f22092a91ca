/*
 * Converts bytes between plain and escaped forms (backslash-style escapes, percent codes, XML and
 * HTML entities, UTF-8 sequences and hex strings) and also provides tokenizing and bounded
 * formatting helpers. Most buffer writers share one contract: with buflen 0 they write nothing and
 * return 0; otherwise they stop before any code that would not fit whole together with the
 * terminator, write the terminator, and return the count written before it. The templates
 * HexEncode, HexDecode and EntityEncode hold the shared loops, and each public function supplies
 * the escape character and decides which bytes are coded. transform and s_transform adapt any such
 * writer to std::string.
 */
#include "vantolog/string_encode.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace rtc {

// Lowercase digits indexed by nibble value, read by hex_encode.
const char HEX[] = "0123456789abcdef";

// clang-format off
const unsigned char ASCII_CLASS[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    1, 0, 3, 1, 1, 1, 3, 2, 0, 0, 0, 1, 1, 0, 0, 1,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 3, 1, 3, 1,  // 0x30
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0,  // 0x50
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1,  // 0x70
};
// clang-format on

namespace {

// Bit tested in ASCII_CLASS entries; a byte whose entry has it set is percent-coded by url_encode.
// Only this bit is read in this file.
constexpr unsigned char kUrlUnsafe = 1;

// Bytes 128 and above fall outside the table and count as safe, so url_encode passes them through
// uncoded.
bool IsUrlUnsafe(unsigned char ch) { return ch < 128 && (ASCII_CLASS[ch] & kUrlUnsafe) != 0; }

// Decodes the two digits at `source`; false unless both are digits.
bool DecodeHexPair(const char* source, unsigned char* value) {
  unsigned char high, low;
  // The public hex_decode also accepts letters past 'f', so a pair such as "zz" is accepted here;
  // `value` is written only on success.
  if (!hex_decode(source[0], &high) || !hex_decode(source[1], &low)) return false;
  *value = static_cast<unsigned char>(high * 16 + low);
  return true;
}

// Writes each byte for which `special` holds as the escape character and two
// digits, the others as they are.
template <class Special>
size_t HexEncode(char* buffer, size_t buflen, const char* source, size_t srclen, char escape,
                 Special special) {
  // With no room even for the terminator, nothing is written.
  if (buflen == 0) return 0;
  size_t srcpos = 0, bufpos = 0;
  // bufpos + 1 < buflen always keeps one byte free for the terminator.
  while (srcpos < srclen && bufpos + 1 < buflen) {
    const unsigned char ch = static_cast<unsigned char>(source[srcpos]);
    if (special(ch)) {
      // A code takes three bytes plus the terminator, so it is never started partially and the
      // loop ends instead. With buflen 4 and "a" written (bufpos 1), 1 + 3 >= 4 stops it and the
      // result is "a".
      if (bufpos + 3 >= buflen) break;
      buffer[bufpos] = escape;
      buffer[bufpos + 1] = hex_encode(static_cast<unsigned char>(ch >> 4));
      buffer[bufpos + 2] = hex_encode(ch & 0xf);
      bufpos += 3;
    } else {
      buffer[bufpos++] = static_cast<char>(ch);
    }
    ++srcpos;
  }
  // The loop condition keeps bufpos below buflen, so this write stays inside the buffer.
  buffer[bufpos] = '\0';
  // A truncated result looks like a complete one; only a comparison with the source length reveals
  // the difference.
  return bufpos;
}

// The escape character and two digits give one byte; with `plus_is_blank`
// '+' gives a blank; everything else is copied.
size_t HexDecode(char* buffer, size_t buflen, const char* source, size_t srclen, char escape,
                 bool plus_is_blank) {
  if (buflen == 0) return 0;
  size_t srcpos = 0, bufpos = 0;
  while (srcpos < srclen && bufpos + 1 < buflen) {
    const char ch = source[srcpos];
    unsigned char value;
    // srclen - srcpos > 2 keeps both digits inside the source. A code cut by the source end, such
    // as a trailing "%4", or a pair DecodeHexPair refuses, is copied byte by byte instead.
    if (ch == escape && srclen - srcpos > 2 && DecodeHexPair(source + srcpos + 1, &value)) {
      buffer[bufpos++] = static_cast<char>(value);
      srcpos += 3;
    } else {
      // An escape character that does not begin a valid code lands here and is copied literally.
      buffer[bufpos++] = plus_is_blank && ch == '+' ? ' ' : ch;
      ++srcpos;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

// A named entity's text, its length without terminator, and the byte it stands for; read by
// xml_decode.
struct Entity {
  const char* text;
  size_t length;
  char ch;
};

// xml_decode takes the first entry that prefixes the input; no entry is a prefix of another, so
// the order does not change the result.
const Entity kXmlEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'}, {"&amp;", 5, '&'},
};

// The entity `xml_encode` / `html_encode` writes for `ch`, or null.
const char* EntityFor(unsigned char ch, bool html) {
  // Only these five bytes have named entities; HTML mode writes the apostrophe as the numeric
  // reference instead.
  switch (ch) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return html ? "&#39;" : "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

// Replaces each byte EntityFor names with its entity; in HTML mode every other byte of 128 or more
// becomes a decimal reference to the UTF-8 code point starting there. Other bytes are copied.
size_t EntityEncode(char* buffer, size_t buflen, const char* source, size_t srclen, bool html) {
  if (buflen == 0) return 0;
  size_t srcpos = 0, bufpos = 0;
  while (srcpos < srclen && bufpos + 1 < buflen) {
    const unsigned char ch = static_cast<unsigned char>(source[srcpos]);
    const char* entity = EntityFor(ch, html);
    // Large enough for "&#", the seven decimal digits of the largest value utf8_decode returns
    // (0x1FFFFF), ';' and the terminator.
    char numeric[16];
    size_t consumed = 1;
    if (entity == nullptr && html && ch >= 128) {
      unsigned long value = 0;
      // The remaining source length bounds the decode, so a sequence cut by the source end fails
      // rather than reading past it.
      consumed = utf8_decode(source + srcpos, srclen - srcpos, &value);
      // Not valid UTF-8: one byte is consumed and its own value is written, so a lone 0xE9 becomes
      // "&#233;".
      if (consumed == 0) {
        consumed = 1;
        value = ch;
      }
      snprintf(numeric, sizeof numeric, "&#%lu;", value);
      entity = numeric;
    }
    // XML mode reaches here for bytes of 128 and above too, copying them unchanged.
    if (entity == nullptr) {
      buffer[bufpos++] = static_cast<char>(ch);
      ++srcpos;
      continue;
    }
    const size_t n = strlen(entity);
    // An entity is written whole or not at all, and needs bufpos + n < buflen to leave the
    // terminator room: with buflen 7 after "a", 1 + 6 = 7 stops it.
    if (bufpos + n >= buflen) break;
    memcpy(buffer + bufpos, entity, n);
    bufpos += n;
    // srcpos advances only after a successful write, so a multi-byte sequence left over at a stop
    // counts as unconsumed.
    srcpos += consumed;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

}  // namespace

// Prefixes each byte found in `illegal`, and the escape character itself, with the escape
// character; other bytes are copied unchanged.
size_t escape(char* buffer, size_t buflen, const char* source, size_t srclen, const char* illegal,
              char escape) {
  if (buflen == 0) return 0;
  size_t srcpos = 0, bufpos = 0;
  while (srcpos < srclen && bufpos + 1 < buflen) {
    const char ch = source[srcpos];
    // strchr finds a zero byte too: it matches the set's terminator.
    if (ch == escape || strchr(illegal, ch) != nullptr) {
      // The escape and its byte take two bytes plus the terminator, so a pair that does not fit is
      // not started.
      if (bufpos + 2 >= buflen) break;
      buffer[bufpos++] = escape;
    }
    buffer[bufpos++] = ch;
    ++srcpos;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

// Drops each escape character and copies the byte after it literally, so a doubled escape gives
// one; an escape at the very end has no successor and is kept.
size_t unescape(char* buffer, size_t buflen, const char* source, size_t srclen, char escape) {
  if (buflen == 0) return 0;
  size_t srcpos = 0, bufpos = 0;
  while (srcpos < srclen && bufpos + 1 < buflen) {
    char ch = source[srcpos++];
    if (ch == escape && srcpos < srclen) ch = source[srcpos++];
    buffer[bufpos++] = ch;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

// Same selection as escape, but each selected byte is written as the escape character and two
// lowercase hex digits, e.g. ' ' with '%' becomes "%20".
size_t encode(char* buffer, size_t buflen, const char* source, size_t srclen, const char* illegal,
              char escape) {
  return HexEncode(buffer, buflen, source, srclen, escape, [illegal, escape](unsigned char ch) {
    // strchr also matches the set's terminator, so a zero byte is always coded even with an empty
    // set.
    return static_cast<char>(ch) == escape || strchr(illegal, ch) != nullptr;
  });
}

// Reverses encode; unlike url_decode it leaves '+' as is.
size_t decode(char* buffer, size_t buflen, const char* source, size_t srclen, char escape) {
  return HexDecode(buffer, buflen, source, srclen, escape, false);
}

size_t url_encode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  // A null buffer asks for the size: at worst each byte becomes three plus one terminator, so 3
  // bytes answer 10. s_transform relies on this.
  if (buffer == nullptr) return srclen * 3 + 1;
  return HexEncode(buffer, buflen, source, srclen, '%', IsUrlUnsafe);
}

size_t url_decode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  // Decoding never lengthens the text, so srclen + 1 is enough.
  if (buffer == nullptr) return srclen + 1;
  return HexDecode(buffer, buflen, source, srclen, '%', true);
}

size_t xml_encode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  return EntityEncode(buffer, buflen, source, srclen, false);
}

size_t html_encode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  // Differs from xml_encode by writing "&#39;" for the apostrophe and numeric references for bytes
  // of 128 and above.
  return EntityEncode(buffer, buflen, source, srclen, true);
}

// Turns the five named entities and numeric references into bytes, numeric ones as UTF-8. Any
// other '&', or a malformed reference, ends decoding, so the output holds only the text before it.
size_t xml_decode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  if (buflen == 0) return 0;
  size_t srcpos = 0, bufpos = 0;
  while (srcpos < srclen && bufpos + 1 < buflen) {
    if (source[srcpos] != '&') {
      buffer[bufpos++] = source[srcpos++];
      continue;
    }
    const size_t left = srclen - srcpos;
    const Entity* named = nullptr;
    for (const Entity& entity : kXmlEntities) {
      // entity.length <= left keeps memcmp inside the source, so "&lt" at the source end does not
      // match.
      if (entity.length <= left && memcmp(source + srcpos, entity.text, entity.length) == 0) {
        named = &entity;
        break;
      }
    }
    if (named != nullptr) {
      buffer[bufpos++] = named->ch;
      srcpos += named->length;
      continue;
    }
    // An '&' that starts neither a named entity nor "&#" ends decoding.
    if (left < 2 || source[srcpos + 1] != '#') break;
    size_t numpos = srcpos + 2;
    int base = 10;
    // Only a lowercase 'x' selects base 16.
    if (numpos < srclen && source[numpos] == 'x') {
      base = 16;
      ++numpos;
    }
    // The number must end at a ';' inside the source. Parse a terminated
    // copy of the bytes before it, so the parser never reads past the source.
    const void* semicolon = memchr(source + numpos, ';', srclen - numpos);
    if (semicolon == nullptr) break;
    const size_t semipos = static_cast<size_t>(static_cast<const char*>(semicolon) - source);
    const std::string number(source + numpos, semipos - numpos);
    char* end = nullptr;
    // strtoul skips leading white space and accepts a sign, so "&# 65;" gives 'A' and "&#-1;"
    // wraps to a value utf8_encode refuses.
    const unsigned long value = strtoul(number.c_str(), &end, base);
    // All bytes before the ';' must form the number; "&#12a;" stops decoding.
    if (end != number.c_str() + number.size()) break;
    // Passing buflen - bufpos - 1 keeps the terminator's byte free; the loop condition keeps this
    // count from underflowing.
    const size_t written = utf8_encode(buffer + bufpos, buflen - bufpos - 1, value);
    // Zero means the value is above 0x1FFFFF or there is no room; decoding stops without writing
    // part of a sequence.
    if (written == 0) break;
    bufpos += written;
    srcpos = semipos + 1;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

// Shares xml_decode's rules; no further named entities are recognized.
size_t html_decode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  return xml_decode(buffer, buflen, source, srclen);
}

// Values of 16 and above give '!'.
char hex_encode(unsigned char val) { return val < 16 ? HEX[val] : '!'; }

// Accepts '0'-'9' as 0-9 and every letter of either case as 10-35, so letters beyond 'f' also
// pass; `val` is left untouched on false.
bool hex_decode(char ch, unsigned char* val) {
  if (ch >= '0' && ch <= '9') {
    *val = static_cast<unsigned char>(ch - '0');
  } else if (ch >= 'A' && ch <= 'Z') {
    *val = static_cast<unsigned char>(ch - 'A' + 10);
  } else if (ch >= 'a' && ch <= 'z') {
    *val = static_cast<unsigned char>(ch - 'a' + 10);
  } else {
    return false;
  }
  return true;
}

// The lead byte fixes the length and gives its payload bits, and each continuation byte adds six
// more. Returns 0 on an empty source, a stray continuation or lead byte of 0xF8 or more, a cut
// sequence or a bad continuation, leaving `value` untouched; overlong forms and surrogates are not
// checked.
size_t utf8_decode(const char* source, size_t srclen, unsigned long* value) {
  if (srclen == 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
  if (s[0] < 0x80) {
    *value = s[0];
    return 1;
  }
  size_t length;
  unsigned long v;
  if ((s[0] & 0xE0) == 0xC0) {
    length = 2;
    v = s[0] & 0x1F;
  } else if ((s[0] & 0xF0) == 0xE0) {
    length = 3;
    v = s[0] & 0x0F;
  } else if ((s[0] & 0xF8) == 0xF0) {
    length = 4;
    v = s[0] & 0x07;
  } else {
    return 0;
  }
  // The length check comes before any continuation byte is read, so nothing past srclen is
  // touched.
  if (srclen < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  *value = v;
  return length;
}

// Picks 1 to 4 bytes by range, up to 0x1FFFFF; a larger value or too little room returns 0 with
// nothing written. No terminator is added.
size_t utf8_encode(char* buffer, size_t buflen, unsigned long value) {
  size_t length;
  unsigned char lead;
  if (value < 0x80) {
    length = 1;
    lead = 0;
  } else if (value < 0x800) {
    length = 2;
    lead = 0xC0;
  } else if (value < 0x10000) {
    length = 3;
    lead = 0xE0;
  } else if (value <= 0x1FFFFF) {
    length = 4;
    lead = 0xF0;
  } else {
    return 0;
  }
  if (buflen < length) return 0;
  // Fills from the last byte backward, six bits each, leaving the high bits for the lead byte:
  // 0xE9 gives 0x80 | 0x29 = 0xA9, then 0xC0 | 3 = 0xC3.
  for (size_t i = length - 1; i > 0; --i) {
    buffer[i] = static_cast<char>(0x80 | (value & 0x3F));
    value >>= 6;
  }
  buffer[0] = static_cast<char>(lead | value);
  return length;
}

// Checks the whole size first and returns 0 with nothing written if short. n bytes need 2n digits,
// n - 1 delimiters and a terminator (3n), or 2n + 1 without a delimiter.
size_t hex_encode_with_delimiter(char* buffer, size_t buflen, const char* source, size_t srclen,
                                 char delimiter) {
  // The bound keeps srclen * 3 from overflowing size_t.
  if (buflen == 0 || srclen > (SIZE_MAX - 1) / 3) return 0;
  const size_t needed = delimiter ? srclen * 3 : srclen * 2 + 1;
  if (buflen < needed) return 0;
  size_t bufpos = 0;
  for (size_t srcpos = 0; srcpos < srclen; ++srcpos) {
    const unsigned char ch = static_cast<unsigned char>(source[srcpos]);
    buffer[bufpos++] = hex_encode(ch >> 4);
    buffer[bufpos++] = hex_encode(ch & 0xf);
    if (delimiter && srcpos + 1 < srclen) buffer[bufpos++] = delimiter;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t hex_encode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  return hex_encode_with_delimiter(buffer, buflen, source, srclen, 0);
}

// srclen * 3 holds either form; the string is then trimmed to the length written. An empty source
// gives an empty string.
std::string hex_encode_with_delimiter(const char* source, size_t srclen, char delimiter) {
  if (srclen == 0 || srclen > (SIZE_MAX - 1) / 3) return std::string();
  std::string buffer(srclen * 3, '\0');
  buffer.resize(hex_encode_with_delimiter(&buffer[0], buffer.size(), source, srclen, delimiter));
  return buffer;
}

std::string hex_encode(const char* source, size_t srclen) {
  return hex_encode_with_delimiter(source, srclen, 0);
}

std::string hex_encode(const std::string& str) { return hex_encode(str.data(), str.size()); }

// Requires exact form: an odd digit, a bad pair, a wrong or trailing delimiter returns 0, though
// bytes decoded before the failure stay in the buffer. The output is not terminated.
size_t hex_decode_with_delimiter(char* buffer, size_t buflen, const char* source, size_t srclen,
                                 char delimiter) {
  if (buflen == 0) return 0;
  // With a delimiter, n bytes take 3n - 1 characters, so srclen / 3 is bumped when the remainder
  // is 2: "0a:0b" gives 5 / 3 + 1 = 2.
  const size_t needed = delimiter ? srclen / 3 + (srclen % 3 == 2) : srclen / 2;
  if (buflen < needed) return 0;
  size_t srcpos = 0, bufpos = 0;
  while (srcpos < srclen) {
    unsigned char value;
    if (srclen - srcpos < 2 || !DecodeHexPair(source + srcpos, &value)) return 0;
    buffer[bufpos++] = static_cast<char>(value);
    srcpos += 2;
    // A delimiter is expected only when more than one character follows; in "0a:0b:" the final ':'
    // is left over and then fails the pair check.
    if (delimiter && srclen - srcpos > 1) {
      if (source[srcpos] != delimiter) return 0;
      ++srcpos;
    }
  }
  return bufpos;
}

size_t hex_decode(char* buffer, size_t buflen, const char* source, size_t srclen) {
  return hex_decode_with_delimiter(buffer, buflen, source, srclen, 0);
}

size_t hex_decode(char* buffer, size_t buflen, const std::string& source) {
  return hex_decode(buffer, buflen, source.data(), source.size());
}

size_t hex_decode_with_delimiter(char* buffer, size_t buflen, const std::string& source,
                                 char delimiter) {
  return hex_decode_with_delimiter(buffer, buflen, source.data(), source.size(), delimiter);
}

// Runs `t` into a maxlen + 1 buffer, so at most maxlen characters reach `value`; SIZE_MAX is
// refused because maxlen + 1 would wrap to 0.
size_t transform(std::string& value, size_t maxlen, const std::string& source, Transform t) {
  if (maxlen == SIZE_MAX) return 0;
  std::string buffer(maxlen + 1, '\0');
  const size_t length = t(&buffer[0], buffer.size(), source.data(), source.size());
  value.assign(buffer.data(), length);
  return length;
}

std::string s_transform(const std::string& source, Transform t) {
  // Only url_encode and url_decode answer the null-buffer size question; other writers return 0
  // here and the result is empty.
  const size_t needed = t(nullptr, 0, source.data(), source.size());
  if (needed == 0) return std::string();
  std::string buffer(needed, '\0');
  buffer.resize(t(&buffer[0], buffer.size(), source.data(), source.size()));
  return buffer;
}

const char* unsafe_filename_characters() { return ""; }

// Control bytes below 32 and the listed reserved characters become '_', and bytes of 128 and above
// are kept. The zero byte is caught by ch < 32, so strchr's terminator match never applies.
char make_char_safe_for_filename(char c) {
  const unsigned char ch = static_cast<unsigned char>(c);
  if (ch < 32 || (ch < 128 && strchr("\\/:*?\"<>|", c) != nullptr)) return '_';
  return c;
}

// Replaces the contents of `fields` with the non-empty fields only.
size_t tokenize(const std::string& source, char delimiter, std::vector<std::string>* fields) {
  fields->clear();
  return tokenize_append(source, delimiter, fields);
}

// Keeps empty fields: n delimiters give n + 1 fields, and an empty source gives one empty field.
size_t tokenize_with_empty_tokens(const std::string& source, char delimiter,
                                  std::vector<std::string>* fields) {
  fields->clear();
  size_t last = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == delimiter) {
      fields->push_back(source.substr(last, i - last));
      last = i + 1;
    }
  }
  fields->push_back(source.substr(last));
  return fields->size();
}

size_t split(const std::string& source, char delimiter, std::vector<std::string>* fields) {
  return tokenize_with_empty_tokens(source, delimiter, fields);
}

// Appends only non-empty fields to what `fields` already holds; i == source.size() acts as a final
// delimiter closing the last field.
size_t tokenize_append(const std::string& source, char delimiter,
                       std::vector<std::string>* fields) {
  if (fields == nullptr) return 0;
  size_t last = 0;
  for (size_t i = 0; i <= source.size(); ++i) {
    if (i == source.size() || source[i] == delimiter) {
      if (i != last) fields->push_back(source.substr(last, i - last));
      last = i + 1;
    }
  }
  return fields->size();
}

// Text between a start mark and the next end mark becomes one field verbatim; text outside is
// split on the delimiter. A start mark with no end mark leaves the rest, marks included, to
// ordinary splitting.
size_t tokenize(const std::string& source, char delimiter, char start_mark, char end_mark,
                std::vector<std::string>* fields) {
  if (fields == nullptr) return 0;
  fields->clear();
  std::string remain = source;
  while (!remain.empty()) {
    const size_t start = remain.find(start_mark);
    if (start == std::string::npos) break;
    // The byte just before the start mark (normally a delimiter) is dropped.
    const std::string pre_mark = start > 0 ? remain.substr(0, start - 1) : std::string();
    // The search starts after the start mark, so one character can serve as both marks.
    const size_t end = remain.find(end_mark, start + 1);
    if (end == std::string::npos) break;
    tokenize_append(pre_mark, delimiter, fields);
    fields->push_back(remain.substr(start + 1, end - start - 1));
    remain = remain.substr(end + 1);
  }
  return tokenize_append(remain, delimiter, fields);
}

// Splits at the first delimiter, skipping the whole run of delimiters after it; with no delimiter
// it returns false and leaves both outputs untouched.
bool tokenize_first(const std::string& source, char delimiter, std::string* token,
                    std::string* rest) {
  const size_t pos = source.find(delimiter);
  if (pos == std::string::npos) return false;
  const size_t rest_pos = source.find_first_not_of(delimiter, pos);
  std::string new_token = source.substr(0, pos);
  // Both pieces are built before either output is assigned, so `token` or `rest` may refer to
  // `source` itself.
  std::string new_rest = rest_pos == std::string::npos ? std::string() : source.substr(rest_pos);
  *token = std::move(new_token);
  *rest = std::move(new_rest);
  return true;
}

// On truncation, or when vsnprintf reports an error, the last byte is set to the terminator and
// buflen - 1 is returned: the length kept, not the length the format wanted.
size_t sprintfn(char* buffer, size_t buflen, const char* format, ...) {
  if (buflen == 0) return 0;
  va_list args;
  va_start(args, format);
  const int len = vsnprintf(buffer, buflen, format, args);
  va_end(args);
  if (len < 0 || static_cast<size_t>(len) >= buflen) {
    buffer[buflen - 1] = '\0';
    return buflen - 1;
  }
  return static_cast<size_t>(len);
}

}  // namespace rtc
