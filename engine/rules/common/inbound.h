#pragma once
// The rules on how a connection arrived: NETWORK (tcp or udp), IN-NAME (the inbound listener's
// name), IN-USER (the user the inbound authenticated), IN-TYPE (the inbound kind), and the
// catch-all MATCH.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/common/base.h"

namespace tessik::rules::common {

class NetworkType final : public SyncRule {
 public:
  NetworkType(constant::NetWork network, std::string adapter)
      : SyncRule(std::move(adapter)), network_(network) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override {
    return metadata.NetWork == network_;
  }
  // "tcp" or "udp".
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
};

// "TCP" or "UDP" in any case; anything else fails with "unsupported network type, only
// TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter);

class InName final : public SyncRule {
 public:
  InName(std::vector<std::string> names, std::string adapter, std::string payload)
      : SyncRule(std::move(adapter)), names_(std::move(names)), payload_(std::move(payload)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }

 private:
  std::vector<std::string> names_;
  std::string payload_;
};

// Names separated by "/"; an empty one fails with "in name couldn't be empty".
Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string adapter);

class InUser final : public SyncRule {
 public:
  InUser(std::vector<std::string> users, std::string adapter, std::string payload)
      : SyncRule(std::move(adapter)), users_(std::move(users)), payload_(std::move(payload)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }

 private:
  std::vector<std::string> users_;
  std::string payload_;
};

// Users separated by "/"; an empty one fails with "in user couldn't be empty".
Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string adapter);

class InType final : public SyncRule {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : SyncRule(std::move(adapter)), types_(std::move(types)), payload_(std::move(payload)) {}
  bool MatchMetadata(const constant::Metadata& metadata) const override;
  // The payload upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string payload_;
};

// Kinds separated by "/", any case; "SOCKS" stands for SOCKS4 and SOCKS5. An empty piece fails
// with "in type couldn't be empty", an unknown kind with "unknown type: <KIND>".
Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string adapter);

class Match final : public SyncRule {
 public:
  explicit Match(std::string adapter) : SyncRule(std::move(adapter)) {}
  bool MatchMetadata(const constant::Metadata&) const override { return true; }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }
};

}  // namespace tessik::rules::common
