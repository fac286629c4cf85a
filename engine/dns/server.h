#pragma once
// The DNS service (the query handler chain behind the component/resolver `Service`
// interface) and the DNS server that answers it over UDP and TCP on the configured "listen"
// address.
//
// There is one DNS server per process. `ReCreateServer` starts, keeps, moves or stops it; calls
// that overlap (applies in quick succession each start one) run one at a time, and one that a
// later call has overtaken does nothing, so the last call's listeners are the ones bound. The
// listeners run on the engine's workers; each UDP query and each TCP connection is served in a task
// of its own, so queries are answered concurrently through the shared chain. UDP queries are read
// and answered in batches on one or more workers (see `SetUdpWorkers`).

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/runtime.h"
#include "component/resolver/enhancer.h"
#include "dns/middleware.h"
#include "dns/msg/msg.h"

namespace tessik::dns {

// "at least one question is required"
const Error& ErrNoQuestionServe();

class Service final : public resolver::Service {
 public:
  explicit Service(Handler handler) : handler_(std::move(handler)), now_(nowHandlerOf(handler_)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg) override;
  // `ServeMsg`'s answer with a background context when the chain has it at hand; none when it
  // would have to wait.
  std::optional<Result<dnsmsg::Msg>> ServeNow(const dnsmsg::Msg& msg);

 private:
  Handler handler_;
  const NowHandler* now_;  // within handler_
};

std::shared_ptr<Service> NewService(Handler handler);

// The reply the server sends for a query, packed into `out`: the service's answer (compressed,
// truncated to the client's UDP size when `udp`), or a server failure with the query's id and
// question when the service fails. Gives the length written.
Task<Result<size_t>> ServeDNS(resolver::Service& service, const dnsmsg::Msg& query,
                              std::span<uint8_t> out, bool udp);
// The same reply when the service has its answer at hand; none when it would have to wait.
std::optional<Result<size_t>> ServeDNSNow(Service& service, const dnsmsg::Msg& query,
                                          std::span<uint8_t> out, bool udp);

// Starts, keeps, moves or stops the DNS server: the same address with a service only swaps the
// service (the sockets stay open); otherwise the old listeners are closed first, and a new
// non-empty address with a service starts UDP and TCP listeners on it (a port of 0 or none
// starts nothing). Returns once the new sockets are bound or have failed (failures are logged),
// or at once when a later call has overtaken this one.
Task<void> ReCreateServer(std::string addr, resolver::ServicePtr service);

// How many workers receive UDP queries from the next start on: each gets a socket of its own
// on the same address (the kernel spreads clients over them). 0, the default, means one per
// processor the process may run on, up to the engine's workers. Where sockets cannot share a port,
// one worker serves.
void SetUdpWorkers(size_t count);

}  // namespace tessik::dns
