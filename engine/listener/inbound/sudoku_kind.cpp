#include "listener/inbound/sudoku_kind.h"

#include "common/text/unicode.h"
#include "listener/sudoku/server.h"
#include "log/log.h"

namespace tessik::listener::inbound {

namespace {

std::string sudokuKindTrim(std::string_view s) {
  return std::string(text::TrimSpace(s));
}

}  // namespace

Status Sudoku::Listen(TunnelPtr tunnel) {
  const SudokuOption& o = options();
  if (o.Key.empty()) return Fail("sudoku inbound requires key");
  sudoku::SudokuServer server;
  server.Enable = true;
  server.Listen = JoinAddresses(StartAddresses());
  server.Key = o.Key;
  server.AEADMethod = o.AEADMethod;
  server.PaddingMin = o.PaddingMin;
  server.PaddingMax = o.PaddingMax;
  server.TableType = o.TableType;
  server.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  server.EnablePureDownlink = o.EnablePureDownlink;
  server.CustomTable = o.CustomTable;
  server.CustomTables = o.CustomTables;
  server.DisableHTTPMask = o.DisableHTTPMask;
  server.HTTPMaskMode = o.HTTPMaskMode;
  server.PathRoot = sudokuKindTrim(o.PathRoot);
  server.Fallback = sudokuKindTrim(o.Fallback);
  server.MuxOption = o.MuxOption.Build();
  if (o.HTTPMaskOptions) {
    // "disable" of the block wins in every case, an absent one meaning false.
    server.DisableHTTPMask = o.HTTPMaskOptions->Disable;
    if (!o.HTTPMaskOptions->Mode.empty()) server.HTTPMaskMode = o.HTTPMaskOptions->Mode;
    if (auto root = sudokuKindTrim(o.HTTPMaskOptions->PathRoot); !root.empty()) {
      server.PathRoot = root;
    }
  }
  auto l = sudoku::Listener::New(server, std::move(tunnel), base_.Additions());
  if (!l) return Fail(l.error());
  l_ = std::move(*l);
  log::Infoln("Sudoku[{}] inbound listening at: {}", Name(), Address());
  return {};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option) {
  if (option.Key.empty()) return Fail("sudoku inbound requires key");
  return MakeKind<Sudoku>(std::move(option), true);
}

}  // namespace tessik::listener::inbound
