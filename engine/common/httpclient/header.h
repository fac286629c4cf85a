#pragma once
// HTTP header fields: a table from canonical field name to its values in order. A plain value;
// not synchronised.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::httpclient {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the rest lower case. A name holding a character that no field name may hold is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a non-empty token (RFC 9110 field name).
bool ValidHeaderFieldName(std::string_view name);
// True when the value holds no control character other than horizontal tab (no CR, LF, NUL),
// so that it cannot end the field or the header early.
bool ValidHeaderFieldValue(std::string_view value);

class Header {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;

  // Appends a value under the canonical form of `name` (under its field's spelling when
  // present).
  void Add(std::string_view name, std::string value);
  // Replaces all values of `name` by one.
  void Set(std::string_view name, std::string value);
  // Replaces all values of `name` by one, under `name` exactly as spelled: a field that goes
  // out so over HTTP/1.1 ("Sec-CH-UA", "DNT"). The other operations find it under its own
  // spelling or its canonical form.
  void SetRaw(std::string name, std::string value);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value; empty when there is none.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  Table::const_iterator begin() const { return fields_.begin(); }
  Table::const_iterator end() const { return fields_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  // The field of `name`: under its canonical form, else under `name` as spelled.
  Table::const_iterator Find(std::string_view name) const;

  Table fields_;
};

}  // namespace tessik::httpclient
