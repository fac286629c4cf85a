#pragma once
// "strict-route" on Linux: while the TUN runs, no DNS query leaves by another interface than
// the TUN, except the core's own, which carry its routing mark. The rules live in an nftables
// table owned by a netlink socket of this process: the kernel removes the table when the
// socket goes, so it never outlives the core, however the core ends (a crash included).

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

struct nft_ctx;

namespace tessik::listener::sing_tun {

class StrictRoute {
 public:
  // Installs the rules for the TUN named `device`; `mark` is the core's routing mark.
  static Result<std::unique_ptr<StrictRoute>> Install(const std::string& device, uint32_t mark);
  ~StrictRoute();
  StrictRoute(const StrictRoute&) = delete;
  StrictRoute& operator=(const StrictRoute&) = delete;

  // The nftables table of `device` ("inet" family).
  static std::string TableName(const std::string& device);

 private:
  StrictRoute() = default;
  nft_ctx* ctx_ = nullptr;
  std::string table_;
};

}  // namespace tessik::listener::sing_tun
