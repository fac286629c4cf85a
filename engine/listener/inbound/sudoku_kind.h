#pragma once
// The configured kind "sudoku": the Sudoku server on the entry's addresses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/inbound/server_kinds.h"

namespace tessik::listener::inbound {

// The grouped HTTP-mask settings; they override the flat keys.
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  static constexpr auto Fields() {
    using S = SudokuHTTPMaskOptions;
    return structure::Fields(structure::Field<&S::Disable>("disable,omitempty"),
                             structure::Field<&S::Mode>("mode,omitempty"),
                             structure::Field<&S::PathRoot>("path-root,omitempty"));
  }
};

struct SudokuOption {
  BaseOption Base;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  inbound::MuxOption MuxOption;
  static constexpr auto Fields() {
    using S = SudokuOption;
    return structure::Fields(
        structure::Embed<&S::Base>("Base"), structure::Field<&S::Key>("key,omitempty"),
        structure::Field<&S::AEADMethod>("aead-method,omitempty"),
        structure::Field<&S::PaddingMin>("padding-min,omitempty"),
        structure::Field<&S::PaddingMax>("padding-max,omitempty"),
        structure::Field<&S::TableType>("table-type,omitempty"),
        structure::Field<&S::HandshakeTimeoutSecond>("handshake-timeout,omitempty"),
        structure::Field<&S::EnablePureDownlink>("enable-pure-downlink,omitempty"),
        structure::Field<&S::CustomTable>("custom-table,omitempty"),
        structure::Field<&S::CustomTables>("custom-tables,omitempty"),
        structure::Field<&S::DisableHTTPMask>("disable-http-mask,omitempty"),
        structure::Field<&S::HTTPMaskMode>("http-mask-mode,omitempty"),
        structure::Field<&S::PathRoot>("path-root,omitempty"),
        structure::Field<&S::Fallback>("fallback,omitempty"),
        structure::Field<&S::HTTPMaskOptions>("httpmask,omitempty"),
        structure::Field<&S::MuxOption>("mux-option,omitempty"));
  }
};

class Sudoku final : public ServerKind<SudokuOption> {
 public:
  using ServerKind::ServerKind;
  Status Listen(TunnelPtr tunnel) override;
};

// Fails with "sudoku inbound requires key" or the base's error.
Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace tessik::listener::inbound
