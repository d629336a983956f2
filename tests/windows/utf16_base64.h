// The text that PowerShell's -EncodedCommand carries, read back on its own
// for the tests: base64 of UTF-16LE with every high byte zero.
#ifndef PMK_TESTS_UTF16_BASE64_H
#define PMK_TESTS_UTF16_BASE64_H

#include <string>
#include <string_view>

// Decodes `base64` up to its padding, then the UTF-16LE text it holds; "?"
// on anything else (a character that is no base64 digit, an odd byte count,
// a unit beyond ASCII).
inline std::string decode_utf16_base64(std::string_view base64) {
  constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (char c : base64) {
    if (c == '=') break;
    const std::size_t value = digits.find(c);
    if (value == std::string_view::npos) return "?";
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (bytes.size() % 2 != 0) return "?";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i + 1] != '\0') return "?";
    text += bytes[i];
  }
  return text;
}

#endif  // PMK_TESTS_UTF16_BASE64_H
