#pragma once
// `StreamAdapter`: the shape the adapters share that carry their protocol inside one stream to
// the server (VMess, VLESS, Trojan): the option record they were made from, their dialer, and
// the step that turns a raw connection to the server into the protocol's stream.

#include <memory>
#include <utility>

#include "adapter/outbound/base.h"

namespace tessik::outbound {

template <typename OptionT>
class StreamAdapter : public Base {
 public:
  StreamAdapter(const BaseParams& params, OptionT option)
      : Base(params), option_(std::move(option)) {
    SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
  }

  // The layers of "network" on a raw connection to the server, then the protocol's request
  // for the metadata's destination. On failure the connection has been closed.
  virtual Task<Result<std::unique_ptr<net::Conn>>> StreamConnContext(context::ContextPtr ctx,
                                                                     std::unique_ptr<net::Conn> c,
                                                                     MetadataPtr metadata) = 0;
  bool SupportUOT() const override { return true; }

  const OptionT& Option() const { return option_; }

 protected:
  OptionT option_;
};

}  // namespace tessik::outbound
