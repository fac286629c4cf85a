#pragma once
// A proxied stream connection for tests: any stream with a fixed chain of adapter names.

#include <memory>
#include <string>
#include <utility>

#include "constant/adapters.h"

namespace tessik::testing {

class ChainedConn final : public constant::Conn {
 public:
  ChainedConn(std::unique_ptr<net::Conn> inner, constant::Chain chain, std::string remote = {})
      : inner_(std::move(inner)), remote_(std::move(remote)) {
    chains_ = std::move(chain);
    providers_.assign(chains_.size(), "");
  }
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }
  // A pure pass-through: a copy may use the stream below it (two sockets then splice).
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chains_.push_back(a.Name());
    providers_.push_back("");
  }
  const constant::Chain& Chains() const override { return chains_; }
  const constant::Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return remote_; }

 private:
  std::unique_ptr<net::Conn> inner_;
  constant::Chain chains_;
  constant::Chain providers_;
  std::string remote_;
};

}  // namespace tessik::testing
