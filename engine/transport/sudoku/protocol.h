#pragma once
// The groundwork of the Sudoku handshake: the target address codec, the settings of one client
// or server (`ProtocolConfig`) with their validation, the tables built from the key, the
// client's pick among several tables and the AEAD seed the key stands for.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace tessik::sudoku {

using TablePtr = std::shared_ptr<const Table>;

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  // `Tables` when not empty, else `Table` alone when set, else nothing.
  std::vector<TablePtr> TableList() const;
  // One table goes to `Table`, several to `Tables`.
  void SetTables(std::vector<TablePtr> tables);
  Status Validate() const;
  Status ValidateClient() const;
};

// Type byte (1 IPv4, 3 domain, 4 IPv6), address, big-endian port.
Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostPort);
// Reads one address; "host:port" with IPv6 hosts bracketed.
net::Awaitable<Result<std::string>> DecodeAddress(net::Conn& conn);
// The same from bytes in memory; `used` gets the address's length.
Result<std::string> DecodeAddressBytes(std::span<const uint8_t> bytes, size_t* used = nullptr);

Result<std::string> NormalizeTableType(std::string_view tableType);

// The padding bounds from the settings (10 and 30 by default): one bound given alone pulls the
// other's default along when it would cross it; two given stay as they are.
struct PaddingBounds {
  int min = 10;
  int max = 30;
};
PaddingBounds paddingFromSettings(std::optional<int> min, std::optional<int> max);
bool isLegacyHTTPMaskMode(std::string_view mode);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(
    std::string_view key, std::string_view tableType, std::string_view customTable,
    const std::vector<std::string>& customTables);
// Puts a table without pattern first when the uplink is entropy and patterns are given, so that
// clients without a pattern are served too.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view tableType, std::string_view customTable,
    const std::vector<std::string>& customTables);

struct PickedTable {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
Result<PickedTable> pickClientTable(const ProtocolConfig* config);

// A key given as a private key (32-byte scalar or 64-byte split form, in hex) stands for its
// public point, so that a client holding the private key and a server holding the public key
// derive the same seed.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);
// A 32-byte encoding that decodes as an edwards25519 point of the main subgroup.
bool isValidPointEncoding(std::span<const uint8_t> bytes);

}  // namespace tessik::sudoku
