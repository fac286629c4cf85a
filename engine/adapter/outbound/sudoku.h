#pragma once
// `Sudoku`: reaches a server of the engine's own Sudoku transport. The settings become one
// transport configuration at construction; each connection is a stream to the server (with
// the legacy fake HTTP request header in front unless the mask is off), the Sudoku handshake,
// and a first message naming the destination; UDP travels as datagrams over one such stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/sudoku/protocol.h"

namespace tessik::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode{};
  bool TLS = false;
  std::string Host{};
  std::string PathRoot{};
  std::string Multiplex{};

  static constexpr auto Fields() {
    using S = SudokuHTTPMaskOptions;
    return structure::Fields(structure::Field<&S::Disable>("disable,omitempty"),
                             structure::Field<&S::Mode>("mode,omitempty"),
                             structure::Field<&S::TLS>("tls,omitempty"),
                             structure::Field<&S::Host>("host,omitempty"),
                             structure::Field<&S::PathRoot>("path-root,omitempty"),
                             structure::Field<&S::Multiplex>("multiplex,omitempty"));
  }
};

struct SudokuOption {
  BasicOption Basic{};
  std::string Name{};
  std::string Server{};
  int Port = 0;
  std::string Key{};
  std::string AEADMethod{};
  std::optional<int> PaddingMin{};
  std::optional<int> PaddingMax{};
  std::string TableType{};
  std::optional<bool> EnablePureDownlink{};
  std::optional<bool> HTTPMask{};
  std::string HTTPMaskMode{};
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost{};
  std::string PathRoot{};
  std::string HTTPMaskMultiplex{};
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions{};
  std::string CustomTable{};
  std::vector<std::string> CustomTables{};

  static constexpr auto Fields() {
    using S = SudokuOption;
    return structure::Fields(
        structure::Embed<&S::Basic>("BasicOption"), structure::Field<&S::Name>("name"),
        structure::Field<&S::Server>("server"), structure::Field<&S::Port>("port"),
        structure::Field<&S::Key>("key"), structure::Field<&S::AEADMethod>("aead-method,omitempty"),
        structure::Field<&S::PaddingMin>("padding-min,omitempty"),
        structure::Field<&S::PaddingMax>("padding-max,omitempty"),
        structure::Field<&S::TableType>("table-type,omitempty"),
        structure::Field<&S::EnablePureDownlink>("enable-pure-downlink,omitempty"),
        structure::Field<&S::HTTPMask>("http-mask,omitempty"),
        structure::Field<&S::HTTPMaskMode>("http-mask-mode,omitempty"),
        structure::Field<&S::HTTPMaskTLS>("http-mask-tls,omitempty"),
        structure::Field<&S::HTTPMaskHost>("http-mask-host,omitempty"),
        structure::Field<&S::PathRoot>("path-root,omitempty"),
        structure::Field<&S::HTTPMaskMultiplex>("http-mask-multiplex,omitempty"),
        structure::Field<&S::HTTPMaskOptions>("httpmask,omitempty"),
        structure::Field<&S::CustomTable>("custom-table,omitempty"),
        structure::Field<&S::CustomTables>("custom-tables,omitempty"));
  }
};

class Sudoku final : public Base {
 public:
  Sudoku(const BaseParams& params, SudokuOption option);

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  const SudokuOption& Option() const { return option_; }
  // The transport configuration made at construction (no destination); for the tests.
  const sudoku::ProtocolConfig& BaseConfig() const { return baseConf_; }

 private:
  friend Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

  Result<sudoku::ProtocolConfig> buildConfig(const constant::Metadata& metadata) const;
  Task<Result<std::unique_ptr<net::Conn>>> dialAndHandshake(context::ContextPtr ctx,
                                                            const sudoku::ProtocolConfig& config);

  SudokuOption option_;
  sudoku::ProtocolConfig baseConf_;
};

// Fails with "server is required", "invalid port: %d", "key is required", the table type's
// error or "build table(s) failed: %w"; every other setting is checked at each dial.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace tessik::outbound
