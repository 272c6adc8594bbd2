/*
 * Reads n bytes from getrandom into a string, looping over short reads and retrying when
 * interrupted. A failure returns the strerror text with its first letter lowered, as in the other
 * messages. randomHex encodes those bytes two digits per byte.
 */
#include "internal/sys/random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

namespace zskill::sys {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::string s = strerror(errno);
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return failf("read secure random source: {}", s);
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<std::string> randomHex(std::size_t n) {
  auto b = randomBytes(n);
  if (!b) return fail(b.error());
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : *b) {
    // High nibble first: byte 0xa5 gives "a" then "5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace zskill::sys
