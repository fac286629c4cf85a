#pragma once
// `DNSContext`: one DNS query on its way through the DNS server's handler chain. It carries
// the query's cancellation scope (its parent context), a random identifier, and the kind of
// answer the chain gave ("host", "fakeip" or "raw"; empty until a step sets it).
// Used by one task at a time.

#include <optional>
#include <string>
#include <string_view>

#include "common/utils/uuid.h"
#include "context/context.h"

namespace tessik::context {

inline constexpr std::string_view DNSTypeHost = "host";
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";
inline constexpr std::string_view DNSTypeRaw = "raw";

class DNSContext {
 public:
  explicit DNSContext(ContextPtr parent) : parent_(std::move(parent)) {}

  // The cancellation scope every context operation of the query uses.
  const ContextPtr& Context() const { return parent_; }
  // Made at the first call: the serve path of a query never asks for it.
  const utils::UUID& ID() const {
    if (!id_) id_ = utils::NewUUIDV4();
    return *id_;
  }
  void SetType(std::string_view tp) { tp_ = tp; }
  const std::string& Type() const { return tp_; }

  std::optional<Error> Err() const { return parent_->Err(); }
  std::optional<Clock::time_point> Deadline() const { return parent_->Deadline(); }

 private:
  ContextPtr parent_;
  mutable std::optional<utils::UUID> id_;
  std::string tp_;
};

}  // namespace tessik::context
