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
#include "common/sync/mutex.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku {
class MultiplexClient;
namespace httpmask {
class TunnelClient;
}
}  // namespace tessik::sudoku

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
  ~Sudoku() override { (void)Sudoku::Close(); }

  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr ctx,
                                                            MetadataPtr metadata) override;
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Drops the shared multiplexing carrier and the shared HTTP tunnel client; a later dial
  // makes new ones.
  Status Close() override;

  const SudokuOption& Option() const { return option_; }
  // The transport configuration made at construction (no destination); for the tests.
  const sudoku::ProtocolConfig& BaseConfig() const { return baseConf_; }

 private:
  friend Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

  Result<sudoku::ProtocolConfig> buildConfig(const constant::Metadata& metadata) const;
  Task<Result<std::unique_ptr<net::Conn>>> dialAndHandshake(context::ContextPtr ctx,
                                                            const sudoku::ProtocolConfig& config);

  // Dials the server with the adapter's dialer; independent of the adapter's lifetime.
  std::function<Task<Result<std::unique_ptr<net::Conn>>>(context::ContextPtr, std::string,
                                                         std::string)>
  serverDial() const;
  Task<Result<std::unique_ptr<net::Conn>>> dialMultiplex(context::ContextPtr ctx,
                                                         const std::string& target);
  Task<Result<std::shared_ptr<sudoku::MultiplexClient>>> getOrCreateMuxClient(
      context::ContextPtr ctx);
  void resetMuxClient();
  Result<std::shared_ptr<sudoku::httpmask::TunnelClient>> getOrCreateHTTPMaskClient(
      const sudoku::ProtocolConfig& config);
  void resetHTTPMaskClient();

  SudokuOption option_;
  sudoku::ProtocolConfig baseConf_;
  sync::Mutex muxMu_;       // held while a carrier is made, so concurrent dials share one
  std::mutex muxClientMu_;  // guards muxClient_
  std::shared_ptr<sudoku::MultiplexClient> muxClient_;
  std::mutex httpMaskMu_;  // guards the two below
  std::shared_ptr<sudoku::httpmask::TunnelClient> httpMaskClient_;
  std::string httpMaskKey_;
};

// Fails with "server is required", "invalid port: %d", "key is required", the table type's
// error or "build table(s) failed: %w"; every other setting is checked at each dial.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace tessik::outbound
