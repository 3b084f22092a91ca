/*
 * Checks each function in string_encode against hand-worked cases and tables of URL cases,
 * comparing return values and output bytes. Most cases run through Write, which places the writer
 * in a guarded buffer, so they also confirm the shared contract: a terminator at the returned
 * length, a result below buflen, and nothing written past buflen. Sentinel values in output
 * variables show which functions leave them untouched on failure.
 */
#include "vantolog/string_encode.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

#include "url_cases.inc"

typedef std::vector<std::string> Fields;

// Runs a buffer writer into `buflen` bytes pre-filled with 'Z' and returns
// what it wrote before its terminator; `result` gets its return value.
template <class Fn>
std::string Write(size_t buflen, size_t* result, Fn fn) {
  // The extra guard byte at index buflen must still be 'Z' afterwards; for buflen 0 only this
  // guard is checked.
  std::vector<char> buffer(buflen + 1, 'Z');
  *result = fn(buffer.data(), buflen);
  EXPECT_EQ(buffer[buflen], 'Z') << "wrote past the buffer";
  if (buflen == 0) return std::string();
  EXPECT_LT(*result, buflen);
  EXPECT_EQ(buffer[*result], '\0');
  return std::string(buffer.data(), *result);
}

TEST(Escape, EscapesSetEscapeCharAndZeroByte) {
  size_t n;
  // Room for four: "a", then "\%" (3 bytes), and 'b' has no room left beside the terminator,
  // giving length 3.
  EXPECT_EQ(Write(4, &n, [](char* b, size_t l) { return escape(b, l, "a%b", 3, "%", '\\'); }),
            "a\\%");
  EXPECT_EQ(n, 3u);
  const char with_zero[] = {'x', '\0', '\\'};
  // The zero byte matches the set's terminator and is escaped, and the escape character itself is
  // doubled.
  EXPECT_EQ(Write(16, &n, [&](char* b, size_t l) { return escape(b, l, with_zero, 3, "%", '\\'); }),
            std::string("x\\\0\\\\", 5));
  // A pair that does not fit whole is not started.
  EXPECT_EQ(Write(3, &n, [](char* b, size_t l) { return escape(b, l, "a%", 2, "%", '\\'); }), "a");
  // With buflen 0 not even a terminator is written.
  EXPECT_EQ(Write(0, &n, [](char* b, size_t l) { return escape(b, l, "a", 1, "%", '\\'); }), "");
  EXPECT_EQ(n, 0u);
}

TEST(Unescape, Cases) {
  size_t n;
  // Seven source bytes: an escaped '%', an escaped backslash, 'b', and a trailing lone backslash
  // that is kept.
  EXPECT_EQ(Write(16, &n, [](char* b, size_t l) { return unescape(b, l, "a\\%\\\\b\\", 7, '\\'); }),
            "a%\\b\\");
  // Room for the terminator only.
  EXPECT_EQ(Write(1, &n, [](char* b, size_t l) { return unescape(b, l, "ab", 2, '\\'); }), "");
}

TEST(Encode, NeedsRoomForTheWholeCode) {
  size_t n;
  EXPECT_EQ(Write(16, &n, [](char* b, size_t l) { return encode(b, l, "a b%", 4, " ", '%'); }),
            "a%20b%25");
  // 3 bytes of room left after "a": the code and the terminator need 4.
  EXPECT_EQ(Write(4, &n, [](char* b, size_t l) { return encode(b, l, "a b", 3, " ", '%'); }), "a");
  EXPECT_EQ(Write(5, &n, [](char* b, size_t l) { return encode(b, l, "a b", 3, " ", '%'); }),
            "a%20");
  const char zero[] = {'\0'};
  // An empty set still codes the zero byte.
  EXPECT_EQ(Write(8, &n, [&](char* b, size_t l) { return encode(b, l, zero, 1, "", '%'); }), "%00");
}

TEST(Decode, WholeAlphabetDigits) {
  size_t n;
  // 'G' counts as 16, so "%G0" gives 16 * 16 + 0 = 256, kept as 0.
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return decode(b, l, "%G0", 3, '%'); }),
            std::string(1, '\0'));
  EXPECT_EQ(n, 1u);
  // The trailing "%4" is too short to be a code and is copied.
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return decode(b, l, "%41%4", 5, '%'); }), "A%4");
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return decode(b, l, "%zz%-1", 6, '%'); }),
            "S%-1");  // z = 35: 35 * 16 + 35 = 0x253 kept to 8 bits
}

TEST(UrlEncode, MatchesTable) {
  // 3 * srclen + 1 is the worst case, so every encoding fits whole.
  for (const UrlCase& c : kUrlEncodeCases) {
    size_t n;
    const size_t srclen = strlen(c.plain);
    EXPECT_EQ(Write(3 * srclen + 1, &n,
                    [&](char* b, size_t l) { return url_encode(b, l, c.plain, srclen); }),
              c.coded)
        << c.plain;
    EXPECT_EQ(s_transform(c.plain, url_encode), c.coded);
  }
  size_t n;
  // 0xE9 lies outside the table and passes through; the blank is coded.
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return url_encode(b, l, "~\xe9 ", 3); }),
            "~\xe9%20");
  // The size answers are 3 * 3 + 1 and 3 + 1.
  EXPECT_EQ(url_encode(nullptr, 0, "abc", 3), 10u);
  EXPECT_EQ(url_decode(nullptr, 0, "abc", 3), 4u);
  EXPECT_EQ(Write(0, &n, [](char* b, size_t l) { return url_encode(b, l, "a", 1); }), "");
  EXPECT_EQ(n, 0u);
}

TEST(UrlDecode, MatchesTable) {
  for (const UrlCase& c : kUrlDecodeCases) {
    size_t n;
    const size_t srclen = strlen(c.coded);
    EXPECT_EQ(
        Write(srclen + 1, &n, [&](char* b, size_t l) { return url_decode(b, l, c.coded, srclen); }),
        c.plain)
        << c.coded;
    EXPECT_EQ(s_transform(c.coded, url_decode), c.plain);
  }
  size_t n;
  // Cut or non-digit codes are copied literally.
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return url_decode(b, l, "a%4", 3); }), "a%4");
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return url_decode(b, l, "%", 1); }), "%");
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return url_decode(b, l, "%4!", 3); }), "%4!");
  // x is a digit too (33): 4 * 16 + 33 = 'a'.
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return url_decode(b, l, "%4x", 3); }), "a");
}

TEST(Transform, BuffersAndSizeQuestion) {
  std::string value;
  // maxlen 5 gives a 6-byte buffer: after "a%20b" the next code needs 5 + 3 < 6 and is not
  // started.
  EXPECT_EQ(transform(value, 5, "a b c", url_encode), 5u);
  EXPECT_EQ(value, "a%20b");
  // xml_encode ignores the null-buffer question but writes normally into transform's buffer.
  EXPECT_EQ(transform(value, 100, "&<", xml_encode), 9u);
  EXPECT_EQ(value, "&amp;&lt;");
  // Only the URL transforms answer the size question.
  EXPECT_EQ(s_transform("a<b", xml_encode), "");
}

TEST(XmlEncode, EntitiesAndHighBytes) {
  size_t n;
  // 0xE9 is copied as is in XML mode.
  EXPECT_EQ(Write(64, &n, [](char* b, size_t l) { return xml_encode(b, l, "\"&'<>\xe9x", 7); }),
            "&quot;&amp;&apos;&lt;&gt;\xe9x");
  // An entity is written whole or not at all.
  EXPECT_EQ(Write(7, &n, [](char* b, size_t l) { return xml_encode(b, l, "a\"", 2); }), "a");
  // Eight bytes hold 'a', the six-byte entity and the terminator.
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return xml_encode(b, l, "a\"", 2); }), "a&quot;");
}

TEST(HtmlEncode, NumericReferences) {
  size_t n;
  // The two-byte UTF-8 sequence decodes to 233.
  EXPECT_EQ(Write(64, &n, [](char* b, size_t l) { return html_encode(b, l, "'\xc3\xa9<", 4); }),
            "&#39;&#233;&lt;");
  // Not UTF-8: the byte's own value, one byte consumed.
  EXPECT_EQ(Write(64, &n, [](char* b, size_t l) { return html_encode(b, l, "\xe9x", 2); }),
            "&#233;x");
  // A sequence cut by the source end is not read beyond it.
  EXPECT_EQ(
      Write(64, &n, [](char* b, size_t l) { return html_encode(b, l, "\xf0\x9f\x98\x80", 3); }),
      "&#240;&#159;&#152;");
  // The whole four-byte sequence decodes to 0x1F600 = 128512.
  EXPECT_EQ(
      Write(64, &n, [](char* b, size_t l) { return html_encode(b, l, "\xf0\x9f\x98\x80", 4); }),
      "&#128512;");
  // After "a", the six bytes of "&#233;" need 1 + 6 < 7, which fails.
  EXPECT_EQ(Write(7, &n, [](char* b, size_t l) { return html_encode(b, l, "a\xc3\xa9", 3); }), "a");
  EXPECT_EQ(Write(8, &n, [](char* b, size_t l) { return html_encode(b, l, "a\xc3\xa9", 3); }),
            "a&#233;");
}

TEST(XmlDecode, Cases) {
  struct Case {
    const char* source;
    size_t srclen;
    std::string out;
  } cases[] = {
      {"a&lt;&gt;&apos;&quot;&amp;b", 27, "a<>'\"&b"},
      {"a&nbsp;b", 8, "a"},
      {"x&#65;&#x42;&#67", 16, "xAB"},
      {"&#233;", 6, "\xc3\xa9"},
      {"&#0;z", 5, std::string("\0z", 2)},
      {"&# 65;", 6, "A"},      // leading white space, as strtoul takes it
      {"&#-1;", 5, ""},        // wraps to a huge value: refused
      {"&#2097152;", 10, ""},  // beyond what utf8_encode writes
      {"&#2097151;", 10, "\xf7\xbf\xbf\xbf"},
      {"&#12a;", 6, ""},  // not a number up to the ';'
      {"&lt", 3, ""},     // entity cut by the source end
      {"ab&", 3, "ab"},
      {"", 0, ""},
  };
  // Each case must give the same output from both decoders.
  for (const Case& c : cases) {
    size_t n;
    EXPECT_EQ(
        Write(32, &n, [&](char* b, size_t l) { return xml_decode(b, l, c.source, c.srclen); }),
        c.out)
        << c.source;
    EXPECT_EQ(n, c.out.size());
    EXPECT_EQ(
        Write(32, &n, [&](char* b, size_t l) { return html_decode(b, l, c.source, c.srclen); }),
        c.out);
  }
  size_t n;
  // Room for the terminator only.
  EXPECT_EQ(Write(1, &n, [](char* b, size_t l) { return xml_decode(b, l, "abc", 3); }), "");
  // The UTF-8 bytes and the terminator do not fit: decoding ends there.
  EXPECT_EQ(Write(3, &n, [](char* b, size_t l) { return xml_decode(b, l, "a&#233;", 7); }), "a");
}

TEST(XmlDecode, NumberEndsAtTheSourceEnd) {
  // The ';' lies in memory just after the source: it is not used.
  const char memory[] = "&#65;";
  size_t n;
  // With srclen 4 the ';' is outside the source, so no reference ends and decoding stops at once.
  EXPECT_EQ(Write(8, &n, [&](char* b, size_t l) { return xml_decode(b, l, memory, 4); }), "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Write(8, &n, [&](char* b, size_t l) { return xml_decode(b, l, memory, 5); }), "A");
}

TEST(HexChar, EncodeDecode) {
  EXPECT_EQ(hex_encode(static_cast<unsigned char>(0)), '0');
  EXPECT_EQ(hex_encode(static_cast<unsigned char>(15)), 'f');
  // Values of 16 and above give '!'.
  EXPECT_EQ(hex_encode(static_cast<unsigned char>(16)), '!');
  struct Case {
    char ch;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'A', 10},  {'F', 15},   {'G', 16}, {'Z', 35},
               {'a', 10}, {'z', 35}, {'/', -1},  {':', -1},   {'@', -1}, {'[', -1},
               {'`', -1}, {'{', -1}, {'\0', -1}, {'\xc1', -1}};
  for (const Case& c : cases) {
    // 200 is a sentinel showing that a refused character leaves the output alone.
    unsigned char value = 200;
    EXPECT_EQ(hex_decode(c.ch, &value), c.value >= 0) << c.ch;
    EXPECT_EQ(value, c.value >= 0 ? c.value : 200) << c.ch;
  }
}

TEST(Utf8, DecodeLengthsAndErrors) {
  struct Case {
    const char* source;
    size_t srclen;
    size_t length;
    unsigned long value;
  } cases[] = {
      {"A", 1, 1, 'A'},
      {"\xc3\xa9", 2, 2, 0xe9},
      {"\xe2\x82\xac", 3, 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 4, 0x1f600},
      {"\xf7\xbf\xbf\xbf", 4, 4, 0x1fffff},
      {"\xc0\x80", 2, 2, 0},           // overlong: accepted
      {"\xed\xa0\x80", 3, 3, 0xd800},  // surrogate: accepted
      {"\xc3", 1, 0, 0},
      {"\xe2\x82", 2, 0, 0},
      {"\xc3\x41", 2, 0, 0},
      {"\x80", 1, 0, 0},
      {"\xf8\x80\x80\x80\x80", 5, 0, 0},
  };
  for (const Case& c : cases) {
    // 12345 is a sentinel for the untouched output on failure.
    unsigned long value = 12345;
    EXPECT_EQ(utf8_decode(c.source, c.srclen, &value), c.length) << c.srclen;
    EXPECT_EQ(value, c.length ? c.value : 12345ul);
  }
  unsigned long value = 7;
  // A zero length returns before the pointer is read.
  EXPECT_EQ(utf8_decode(nullptr, 0, &value), 0u);  // length 0: nothing read
  EXPECT_EQ(value, 7u);
}

TEST(Utf8, EncodeSizesAndRoom) {
  struct Case {
    unsigned long value;
    const char* bytes;
  } cases[] = {{0x41, "A"},
               {0x7f, "\x7f"},
               {0x80, "\xc2\x80"},
               {0x7ff, "\xdf\xbf"},
               {0x800, "\xe0\xa0\x80"},
               {0xffff, "\xef\xbf\xbf"},
               {0x10000, "\xf0\x90\x80\x80"},
               {0x1fffff, "\xf7\xbf\xbf\xbf"}};
  for (const Case& c : cases) {
    char buffer[5] = {'Z', 'Z', 'Z', 'Z', 'Z'};
    const size_t length = strlen(c.bytes);
    // One byte short: 0 is returned and nothing is written.
    EXPECT_EQ(utf8_encode(buffer, length - 1, c.value), 0u);
    EXPECT_EQ(buffer[0], 'Z');
    EXPECT_EQ(utf8_encode(buffer, length, c.value), length);
    EXPECT_EQ(std::string(buffer, length), c.bytes);
    // No terminator follows the sequence.
    EXPECT_EQ(buffer[length], 'Z');
    unsigned long back = 0;
    // Each encoding must also decode back to its value.
    EXPECT_EQ(utf8_decode(buffer, length, &back), length);
    EXPECT_EQ(back, c.value);
  }
  char buffer[8];
  // A value above 0xFFFF needs four bytes and only three are given.
  EXPECT_EQ(utf8_encode(buffer, 3, 1114111), 0u);
  // One above 0x1FFFFF, the largest value utf8_encode writes.
  EXPECT_EQ(utf8_encode(buffer, 8, 2097152), 0u);
  char zero = 'Z';
  // Value 0 is one zero byte.
  EXPECT_EQ(utf8_encode(&zero, 1, 0), 1u);
  EXPECT_EQ(zero, '\0');
}

TEST(HexString, EncodeBuffers) {
  char buffer[16];
  memset(buffer, 'Z', sizeof buffer);
  // Three bytes with a delimiter need 3 * 3 = 9: eight characters and the terminator.
  EXPECT_EQ(hex_encode_with_delimiter(buffer, 9, "\x01\xab\xff", 3, ':'), 8u);
  EXPECT_STREQ(buffer, "01:ab:ff");
  // One byte short returns 0.
  EXPECT_EQ(hex_encode_with_delimiter(buffer, 8, "\x01\xab\xff", 3, ':'), 0u);
  EXPECT_EQ(hex_encode(buffer, 7, "\x01\xab\xff", 3), 6u);
  EXPECT_STREQ(buffer, "01abff");
  memset(buffer, 'Z', sizeof buffer);
  // Without a delimiter 2 * 3 + 1 = 7 bytes are needed, and with 6 nothing is written.
  EXPECT_EQ(hex_encode(buffer, 6, "\x01\xab\xff", 3), 0u);
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_EQ(hex_encode(buffer, 0, "", 0), 0u);
  // An empty source writes just the terminator.
  EXPECT_EQ(hex_encode(buffer, 1, "", 0), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(hex_encode(std::string("\x12\x34")), "1234");
  EXPECT_EQ(hex_encode("\x12\x34", 2), "1234");
  EXPECT_EQ(hex_encode_with_delimiter("\x12\x34", 2, '-'), "12-34");
  EXPECT_EQ(hex_encode_with_delimiter("", 0, '-'), "");
  EXPECT_EQ(hex_encode("\x7f", 1), "7f");
}

TEST(HexString, DecodeBuffers) {
  struct Case {
    const char* source;
    char delimiter;
    size_t result;
    const char* bytes;
  } cases[] = {{"0a:0b", ':', 2, "\x0a\x0b"},
               {"0a:0b:", ':', 0, ""},
               {"0a0b", ':', 0, ""},
               {"0a-0b", ':', 0, ""},
               {"0a", ':', 1, "\x0a"},
               {"0a0B", 0, 2, "\x0a\x0b"},
               {"0a0", 0, 0, ""},
               {"0$", 0, 0, ""},
               {"0x", 0, 1, "\x21"},  // x = 33
               {"g0", 0, 1, "\x00"},
               {"", 0, 0, ""},
               {"", ':', 0, ""}};
  for (const Case& c : cases) {
    // Zero-filled because the decoder writes no terminator.
    char buffer[8] = {};
    EXPECT_EQ(
        hex_decode_with_delimiter(buffer, sizeof buffer, c.source, strlen(c.source), c.delimiter),
        c.result)
        << c.source;
    EXPECT_EQ(std::string(buffer, c.result), std::string(c.bytes, c.result)) << c.source;
  }
  char buffer[4];
  // Four digits need srclen / 2 = 2 bytes.
  EXPECT_EQ(hex_decode(buffer, 1, std::string("0a0b")), 0u);  // needs 2 bytes
  EXPECT_EQ(hex_decode(buffer, 2, std::string("0a0b")), 2u);
  // Five characters need 5 / 3 + 1 = 2 bytes.
  EXPECT_EQ(hex_decode_with_delimiter(buffer, 1, std::string("0a:0b"), ':'), 0u);
  EXPECT_EQ(hex_decode_with_delimiter(buffer, 2, std::string("0a:0b"), ':'), 2u);
  EXPECT_EQ(hex_decode(buffer, 0, "", 0), 0u);
}

TEST(FileNames, SafeCharacters) {
  EXPECT_STREQ(unsafe_filename_characters(), "");
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // c != 0 avoids strchr's terminator match; the zero byte is already unsafe through c < 32.
    const bool unsafe = c < 32 || (c != 0 && strchr("\\/:*?\"<>|", c) != nullptr);
    EXPECT_EQ(make_char_safe_for_filename(ch), unsafe ? '_' : ch) << c;
  }
}

TEST(Tokenize, Rules) {
  // The "old" entry shows that tokenize clears the vector first.
  Fields fields = {"old"};
  EXPECT_EQ(tokenize(",a,,b,", ',', &fields), 2u);
  EXPECT_EQ(fields, (Fields{"a", "b"}));
  EXPECT_EQ(split(",a,,b,", ',', &fields), 5u);
  EXPECT_EQ(fields, (Fields{"", "a", "", "b", ""}));
  EXPECT_EQ(tokenize_with_empty_tokens("", ',', &fields), 1u);
  EXPECT_EQ(fields, (Fields{""}));
  EXPECT_EQ(tokenize("", ',', &fields), 0u);
  EXPECT_EQ(tokenize_append("c d", ' ', nullptr), 0u);
  fields = {"x"};
  // Appends after "x", and runs of blanks yield no empty fields.
  EXPECT_EQ(tokenize_append(" c  d ", ' ', &fields), 3u);
  EXPECT_EQ(fields, (Fields{"x", "c", "d"}));
}

TEST(Tokenize, WithMarks) {
  Fields fields = {"old"};
  EXPECT_EQ(tokenize("A \"B C\" D", ' ', '"', '"', &fields), 3u);
  EXPECT_EQ(fields, (Fields{"A", "B C", "D"}));
  // The byte before the start mark is dropped, delimiter or not.
  EXPECT_EQ(tokenize("AB\"x\"", ' ', '"', '"', &fields), 2u);
  EXPECT_EQ(fields, (Fields{"A", "x"}));
  // An empty quoted field is kept.
  EXPECT_EQ(tokenize("\"\" a", ' ', '"', '"', &fields), 2u);
  EXPECT_EQ(fields, (Fields{"", "a"}));
  // The unmatched '[' stays part of an ordinary field.
  EXPECT_EQ(tokenize("a [b c] [d", ' ', '[', ']', &fields), 3u);
  EXPECT_EQ(fields, (Fields{"a", "b c", "[d"}));
  EXPECT_EQ(tokenize("a \"b c", ' ', '"', '"', &fields), 3u);
  EXPECT_EQ(fields, (Fields{"a", "\"b", "c"}));
  // A null vector returns 0.
  EXPECT_EQ(tokenize("a", ' ', '"', '"', nullptr), 0u);
}

TEST(Tokenize, First) {
  std::string token = "t", rest = "r";
  // On false both outputs keep their old values.
  EXPECT_FALSE(tokenize_first("novalue", '=', &token, &rest));
  EXPECT_EQ(token, "t");
  EXPECT_EQ(rest, "r");
  // The run of '=' after "key" is skipped; a later '=' stays in rest.
  EXPECT_TRUE(tokenize_first("key==value=x", '=', &token, &rest));
  EXPECT_EQ(token, "key");
  EXPECT_EQ(rest, "value=x");
  EXPECT_TRUE(tokenize_first("key==", '=', &token, &rest));
  EXPECT_EQ(token, "key");
  EXPECT_EQ(rest, "");
}

TEST(Sprintfn, CutsAtTheBuffer) {
  char buffer[8];
  memset(buffer, 'Z', sizeof buffer);
  // Cut to three characters and the terminator; the kept length is returned.
  EXPECT_EQ(sprintfn(buffer, 4, "%s", "0123456789"), 3u);
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(sprintfn(buffer, 8, "%d-%d", 1, 2), 3u);
  EXPECT_STREQ(buffer, "1-2");
  // Output exactly buflen long is cut as well.
  EXPECT_EQ(sprintfn(buffer, 4, "%s", "abcd"), 3u);
  memset(buffer, 'Z', sizeof buffer);
  // buflen 0 leaves the buffer untouched.
  EXPECT_EQ(sprintfn(buffer, 0, "%s", "abc"), 0u);
  EXPECT_EQ(buffer[0], 'Z');
}

}  // namespace
}  // namespace rtc
