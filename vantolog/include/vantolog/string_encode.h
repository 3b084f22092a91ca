// Byte-string helpers: escaping, percent and URL coding, XML and HTML
// entities, UTF-8, hexadecimal, tokenizing and bounded formatting.
//
// Buffer writers take (buffer, buffer length, source, source length, ...):
// a buffer length of 0 writes nothing and returns 0; otherwise the output is
// always zero-terminated, a multi-byte step is written whole or not at all,
// and the result is the number of bytes before the terminator. The source is
// read only within its length and need not be zero-terminated.
#ifndef VANTOLOG_STRING_ENCODE_H_
#define VANTOLOG_STRING_ENCODE_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace rtc {

// "0123456789abcdef".
extern const char HEX[];

// Bit 0: unsafe in a URL; bit 1: special in XML. Bytes 0 to 127.
extern const unsigned char ASCII_CLASS[128];

typedef size_t (*Transform)(char* buffer, size_t buflen, const char* source, size_t srclen);

// A zero byte counts as a member of `illegal`.
size_t escape(char* buffer, size_t buflen, const char* source, size_t srclen, const char* illegal,
              char escape);
size_t unescape(char* buffer, size_t buflen, const char* source, size_t srclen, char escape);
size_t encode(char* buffer, size_t buflen, const char* source, size_t srclen, const char* illegal,
              char escape);
size_t decode(char* buffer, size_t buflen, const char* source, size_t srclen, char escape);

// With a null buffer these return the room they may need (3 * srclen + 1 and
// srclen + 1) without writing.
size_t url_encode(char* buffer, size_t buflen, const char* source, size_t srclen);
size_t url_decode(char* buffer, size_t buflen, const char* source, size_t srclen);

size_t xml_encode(char* buffer, size_t buflen, const char* source, size_t srclen);
// Decoding ends at an unknown entity, a numeric reference without ";" or a
// code point that does not fit.
size_t xml_decode(char* buffer, size_t buflen, const char* source, size_t srclen);
size_t html_encode(char* buffer, size_t buflen, const char* source, size_t srclen);
size_t html_decode(char* buffer, size_t buflen, const char* source, size_t srclen);

// The digit of 0..15, '!' for larger values.
char hex_encode(unsigned char val);
// 0-9, then A-Z / a-z as 10..35; false (value untouched) for anything else.
bool hex_decode(char ch, unsigned char* val);

// Length of the UTF-8 sequence at `source` (0 when invalid or srclen is 0).
size_t utf8_decode(const char* source, size_t srclen, unsigned long* value);
// Bytes written (no terminator); 0 when the value exceeds 2097151 or the
// buffer is too small.
size_t utf8_encode(char* buffer, size_t buflen, unsigned long value);

size_t hex_encode(char* buffer, size_t buflen, const char* source, size_t srclen);
size_t hex_encode_with_delimiter(char* buffer, size_t buflen, const char* source, size_t srclen,
                                 char delimiter);
std::string hex_encode(const char* source, size_t srclen);
std::string hex_encode(const std::string& str);
std::string hex_encode_with_delimiter(const char* source, size_t srclen, char delimiter);

// Bytes decoded (no terminator); 0 for a malformed source or a small buffer.
size_t hex_decode(char* buffer, size_t buflen, const char* source, size_t srclen);
size_t hex_decode_with_delimiter(char* buffer, size_t buflen, const char* source, size_t srclen,
                                 char delimiter);
size_t hex_decode(char* buffer, size_t buflen, const std::string& source);
size_t hex_decode_with_delimiter(char* buffer, size_t buflen, const std::string& source,
                                 char delimiter);

// Runs `t` into a buffer of maxlen + 1 bytes and stores its output in value.
size_t transform(std::string& value, size_t maxlen, const std::string& source, Transform t);
// Sizes the buffer by asking `t` (null buffer); only url_encode and
// url_decode answer, other transforms give "".
std::string s_transform(const std::string& source, Transform t);

// "" on this platform.
const char* unsafe_filename_characters();
char make_char_safe_for_filename(char c);

// Non-empty runs between delimiters.
size_t tokenize(const std::string& source, char delimiter, std::vector<std::string>* fields);
// Every text between delimiters, empty ones included.
size_t tokenize_with_empty_tokens(const std::string& source, char delimiter,
                                  std::vector<std::string>* fields);
size_t split(const std::string& source, char delimiter, std::vector<std::string>* fields);
// As tokenize, appending; returns the new total (0 for null fields).
size_t tokenize_append(const std::string& source, char delimiter, std::vector<std::string>* fields);
// As tokenize, but the text between start_mark and end_mark is one field.
size_t tokenize(const std::string& source, char delimiter, char start_mark, char end_mark,
                std::vector<std::string>* fields);
// Splits at the first delimiter run; false (outputs untouched) without one.
bool tokenize_first(const std::string& source, char delimiter, std::string* token,
                    std::string* rest);

// vsnprintf that cuts at the buffer; returns the length stored (0 and
// nothing written for buflen 0).
size_t sprintfn(char* buffer, size_t buflen, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace rtc

#endif  // VANTOLOG_STRING_ENCODE_H_
