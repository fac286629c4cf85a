#pragma once
// Share links read as URLs, leniently, the way subscription services write them: any bytes
// but control characters in a path or fragment (names often carry flags and CJK text), user
// information with or without a password, IPv6 literals in brackets. Each part is
// percent-decoded; the query stays raw until asked for. A malformed escape, a bad port or a
// control character fails the parse.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessik::convert {

// Query parameters in their written order; a key may repeat.
class QueryValues {
 public:
  // The first value of `key`, or the empty text.
  std::string Get(std::string_view key) const;
  // Every value of `key` in order.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Remove(std::string_view key);
  bool Empty() const { return entries_.empty(); }
  void Add(std::string key, std::string value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // "k=v&..." with keys in ascending order, escaped as a query component.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Reads "k=v&k2=v2": "+" is a space; a pair with a ";" or a broken escape is left out, and
// `clean`, when given, is set false.
QueryValues ParseQuery(std::string_view rawQuery, bool* clean = nullptr);

struct LinkURL {
  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when it does not begin with "/"
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;  // host and port as written, decoded
  std::string path;
  std::string rawQuery;
  std::string fragment;

  // The host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's last ":", or the empty text.
  std::string Port() const;
  // The user information in its escaped form: the user name, and ":" with the password when
  // one was given.
  std::string UserText() const;
  QueryValues Query() const { return ParseQuery(rawQuery); }
  // The URL written back.
  std::string String() const;
};

Result<LinkURL> ParseLinkURL(std::string_view raw);

// Percent-decodes one part of the user information ("+" stays itself).
Result<std::string> UnescapeUserInfo(std::string_view text);

}  // namespace tessik::convert
