#include "component/profile/cachefile/records.h"

#include "component/profile/cachefile/msgpack.h"

namespace tessik::cachefile {

namespace {

// Decodes the map at the head of `reader`, handing each field name to `field`, which reads the
// value or returns false to have it skipped. Nil values leave the field at its zero value.
template <typename FieldFn>
Status DecodeMap(msgpack::Reader& reader, FieldFn&& field) {
  auto count = reader.MapHeader();
  if (!count) return Fail(count.error());
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = reader.Str();
    if (!name) return Fail(name.error());
    if (reader.TryNil()) continue;
    auto handled = field(*name);
    if (!handled) return Fail(handled.error());
    if (!*handled) {
      auto st = reader.Skip();
      if (!st) return st;
    }
  }
  if (!reader.AtEnd()) return Fail("msgpack: trailing bytes after record");
  return {};
}

// Decodes a whole record of type `Record`; `field(reader, record, name)` reads one field as
// DecodeMap's `field` does.
template <typename Record, typename FieldFn>
Result<Record> DecodeRecord(std::string_view bytes, FieldFn&& field) {
  msgpack::Reader reader(bytes);
  Record out;
  auto st = DecodeMap(reader, [&](const std::string& name) { return field(reader, out, name); });
  if (!st) return Fail(st.error());
  return out;
}

// Stores a value read for a field; the read's error stands for the record's.
template <typename T, typename Field>
Result<bool> StoreField(Result<T> value, Field& into) {
  if (!value) return Fail(value.error());
  into = std::move(*value);
  return true;
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  msgpack::Writer w;
  w.MapHeader(3);
  w.Str("Hash");
  const auto hash = record.Hash.Bytes();
  w.Bin(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
  w.Str("ETag");
  w.Str(record.ETag);
  w.Str("Time");
  w.Timestamp(record.Time);
  return std::move(w).Bytes();
}

Result<EtagWithHash> DecodeEtagWithHash(std::string_view bytes) {
  return DecodeRecord<EtagWithHash>(
      bytes,
      [](msgpack::Reader& reader, EtagWithHash& out, const std::string& name) -> Result<bool> {
        if (name == "Hash") {
          auto hash = reader.Bin();
          if (!hash) return Fail(hash.error());
          auto st = out.Hash.UnmarshalBinary(
              std::span(reinterpret_cast<const uint8_t*>(hash->data()), hash->size()));
          if (!st) return Fail(Error::Wrap(st.error(), "msgpack: Hash"));
          return true;
        }
        if (name == "ETag") return StoreField(reader.Str(), out.ETag);
        if (name == "Time") return StoreField(reader.Timestamp(), out.Time);
        return false;
      });
}

std::string EncodeStorageData(const StorageData& record) {
  msgpack::Writer w;
  w.MapHeader(2);
  w.Str("Data");
  w.Bin(record.Data);
  w.Str("Time");
  w.Timestamp(record.Time);
  return std::move(w).Bytes();
}

Result<StorageData> DecodeStorageData(std::string_view bytes) {
  return DecodeRecord<StorageData>(
      bytes,
      [](msgpack::Reader& reader, StorageData& out, const std::string& name) -> Result<bool> {
        if (name == "Data") return StoreField(reader.Bin(), out.Data);
        if (name == "Time") return StoreField(reader.Timestamp(), out.Time);
        return false;
      });
}

}  // namespace tessik::cachefile
