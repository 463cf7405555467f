// Server entries are URLs as Go's net/url reads them: the same checks in the same order, the
// same texts, so that an entry that one reading accepts the other does too.

#include <string>
#include <string_view>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/stun/stun_internal.h"

namespace norvex::stun {
namespace {

// The part of a URL a text was cut from. The two host modes make unescape judge characters and
// escapes; the other three only need their percent escapes whole.
enum class Mode { kHost, kZone, kPath, kUserPassword, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// net/url's shouldEscape for the modes an entry goes through.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error escapeError(std::string_view s) { return Errorf("invalid URL escape %q", s); }

// net/url's unescape: percent escapes must be whole; in a host they may only stand for non-ASCII
// bytes (or %25 in a zone), and a host's plain ASCII must be a host character.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The length test comes first, so a cut-off escape such as "%4" is refused without reading
      // past the end. The decoding pass below relies on this check.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte: "%41" is refused, "%C3" goes on. "%25" is let
      // through and becomes a plain percent sign.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(escapeError(s.substr(i, 3)));
      }
      // A zone is judged by the decoded byte: "%41" stands for 'A' and passes, "%20" has its own
      // exception, and "%2F" is refused because a slash is no host character.
      if (mode == Mode::kZone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) {
          return Fail(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    // Unsigned, so that bytes from 0x80 up compare as such and raw UTF-8 gets past the host check.
    const auto c = static_cast<unsigned char>(s[i]);
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return Fail(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  // Decoding starts once the whole text has passed, so the two digits after a percent sign are
  // read unchecked. "%C3" gives 12 << 4 | 3, the byte 195. A plus sign stays a plus sign.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes the text from the colon on. Nothing at all and a lone ":" both pass, and no range is
// applied, so ":99999" passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    const std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port %q after host", colonPort));
    }
    // "[fe80::1%25en0]:3478" is cut into "[fe80::1", "%25en0" and "]:3478". The middle part alone
    // gets the zone rules, and the joined result is "[fe80::1%en0]:3478".
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Only the last colon is taken for the port's: "a:b:1" passes with ":1" checked, while "a:b"
    // fails on ":b".
    const std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Fail(Errorf("invalid port %q after host", colonPort));
    }
  }
  return unescape(host, Mode::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host of an authority; the user information is checked and dropped.
Result<std::string> parseAuthority(std::string_view authority) {
  // The last '@' splits, so in "a@b@host" the user information is "a@b". The host is parsed first,
  // and its error wins when both halves are bad.
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(NewError("net/url: invalid userinfo"));
  const size_t colon = userinfo.find(':');
  if (auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword); !user) {
    return Fail(user.error());
  }
  if (colon != std::string_view::npos) {
    if (auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword); !pass) {
      return Fail(pass.error());
    }
  }
  return host;
}

// Both are views into the text given to getScheme and hold only as long as it does. An empty
// scheme means none was found, and rest is then the whole text.
struct schemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<schemeSplit> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return schemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(NewError("missing protocol scheme"));
      return schemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return schemeSplit{"", raw};
  }
  return schemeSplit{"", raw};
}

Result<parsedURL> parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Fail(NewError("net/url: invalid control character in URL"));
  }
  parsedURL u;
  if (raw == "*") return u;
  auto split = getScheme(raw);
  if (!split) return Fail(split.error());
  u.Scheme = ToLower(split->scheme);
  std::string_view rest = split->rest;
  // Both branches end rest before its first question mark, and the query is not kept:
  // "host?transport=udp" leaves "host".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // "stun:host:3478" ends here with the opaque text "host:3478", which is neither unescaped nor
    // split into host and port.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);  // a rootless path
      return u;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = parseAuthority(authority);
    if (!host) return Fail(host.error());
    u.Host = std::move(*host);
  }
  // Unescaped for the check alone: a broken escape fails the entry, and the decoded path is
  // dropped.
  if (auto path = unescape(rest, Mode::kPath); !path) return Fail(path.error());
  return u;
}

}  // namespace

Result<parsedURL> parseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  // parse sees the text before the first '#', and its error quotes just that, while a fragment
  // error quotes the whole entry. The fragment must have whole escapes and is then dropped.
  auto parsed = parse(u);
  if (!parsed) return Fail(Errorf("parse %q: %w", u, parsed.error()));
  if (hash != std::string_view::npos) {
    if (auto frag = unescape(raw.substr(hash + 1), Mode::kFragment); !frag) {
      return Fail(Errorf("parse %q: %w", raw, frag.error()));
    }
  }
  return parsed;
}

}  // namespace norvex::stun
