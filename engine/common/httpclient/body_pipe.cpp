#include "common/httpclient/body_pipe.h"

#include "common/net/deadline/pipe.h"

namespace tessik::httpclient {

namespace {

class PipeBody final : public Reader {
 public:
  explicit PipeBody(std::unique_ptr<net::Conn> end) : end_(std::move(end)) {}
  ~PipeBody() override { (void)end_->Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto n = co_await end_->Read(buffer);
    if (!n && (Is(n.error(), ErrEOF()) || Is(n.error(), ErrClosedPipe()))) {
      co_return Fail(ErrEOF());
    }
    co_return n;
  }

 private:
  std::unique_ptr<net::Conn> end_;
};

}  // namespace

BodyPipe NewBodyPipe() {
  auto [writer, reader] = deadline::Pipe();
  return BodyPipe{std::make_unique<PipeBody>(std::move(reader)), std::move(writer)};
}

}  // namespace tessik::httpclient
