#include "listener/inner/inner.h"

#include "common/net/deadline/pipe.h"
#include "common/runtime.h"
#include "component/http/http.h"
#include "constant/version.h"

namespace tessik::listener::inner {

namespace {

class Handler final : public tessik::http::InnerHandler {
 public:
  explicit Handler(TunnelPtr tunnel) : tunnel_(std::move(tunnel)) {}
  Result<std::unique_ptr<net::Conn>> HandleTcp(std::string_view address,
                                               std::string_view specialProxy) override {
    return inner::HandleTcp(tunnel_, address, specialProxy);
  }

 private:
  TunnelPtr tunnel_;
};

}  // namespace

void New(TunnelPtr tunnel) {
  tessik::http::SetInnerHandler(tunnel ? std::make_shared<Handler>(std::move(tunnel)) : nullptr);
}

Result<std::unique_ptr<net::Conn>> HandleTcp(const TunnelPtr& tunnel, std::string_view address,
                                             std::string_view proxy) {
  if (!tunnel) return Fail("tunnel uninitialized");
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::NetWork::TCP;
  metadata->Type = constant::Type::INNER;
  metadata->DNSMode = constant::DNSMode::Normal;
  metadata->Process = std::string(constant::EngineName);
  metadata->SpecialProxy = std::string(proxy);
  if (auto st = metadata->SetRemoteAddress(address); !st) return Fail(st.error());
  auto [near, far] = deadline::Pipe();
  Spawn(Workers::Default().Next(),
        [tunnel, far = std::move(far), metadata]() mutable -> Task<void> {
          co_await tunnel->HandleTCPConn(std::move(far), std::move(metadata));
        });
  return std::move(near);
}

}  // namespace tessik::listener::inner
