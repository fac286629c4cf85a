#include "common/net/bounded_step.h"

#include "common/net/listener.h"

namespace tessik::net {

Task<Status> BoundedStep(context::ContextPtr ctx, Conn& conn, std::string name, Task<Status> step) {
  auto done = co_await SetupContextForConn(ctx, conn);
  auto st = co_await std::move(step);
  std::optional<Error> err;
  if (!st) err = st.error();
  co_await done(&err);
  if (!err) co_return Status{};
  // A step that failed once its context had ended failed for that (its connection was closed
  // under it), whatever error the close gave it.
  if (auto ended = ctx->Err()) {
    const bool deadline = Is(*ended, context::ErrDeadlineExceeded());
    co_return Fail(Error::Wrap(std::move(*ended), deadline ? name + " timed out" : name));
  }
  co_return Fail(std::move(*err));
}

}  // namespace tessik::net
