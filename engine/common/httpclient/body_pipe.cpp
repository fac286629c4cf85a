#include "common/httpclient/body_pipe.h"

#include <cstring>
#include <utility>

namespace tessik::httpclient {

void BodySource::Attach(std::function<void()> ready) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(ready));
  std::lock_guard lock(mu_);
  ready_ = std::move(shared);
}

size_t BodySource::Available(bool& ended) {
  std::lock_guard lock(mu_);
  ended = queuedLen_ == 0 && pendingLen_ == 0 && writerClosed_;
  return queuedLen_ + pendingLen_;
}

template <typename Copy>
size_t BodySource::Take(size_t n, Copy copy) {
  size_t done = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    while (done < n && !queued_.empty()) {
      buf::IOBuffer& block = queued_.front();
      size_t step = std::min(n - done, block.Len());
      copy(block.Bytes().first(step), done);
      block.Advance(step);
      done += step;
      queuedLen_ -= step;
      if (block.IsEmpty()) queued_.pop_front();
    }
    if (queueFull_ && queuedLen_ < kQueuedBytes) {
      queueFull_ = false;
      wake = true;
    }
    size_t fromPending = 0;
    for (auto& part : pending_) {
      size_t step = std::min(n - done, part.size());
      if (step == 0) continue;
      copy(part.first(step), done);
      part = part.subspan(step);
      done += step;
      fromPending += step;
    }
    pendingLen_ -= fromPending;
    wake = wake || (fromPending > 0 && pendingLen_ == 0);
  }
  if (wake) taken_.Notify();
  return done;
}

size_t BodySource::TakeInto(std::vector<uint8_t>& out, size_t n) {
  return Take(n, [&out](std::span<const uint8_t> part, size_t) {
    out.insert(out.end(), part.begin(), part.end());
  });
}

size_t BodySource::TakeInto(std::span<uint8_t> out) {
  return Take(out.size(), [out](std::span<const uint8_t> part, size_t at) {
    std::memcpy(out.data() + at, part.data(), part.size());
  });
}

void BodySource::Abandon() {
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    pending_ = {};
    pendingLen_ = 0;
    queued_.clear();
    queuedLen_ = 0;
  }
  taken_.Notify();
}

Task<Result<size_t>> BodySource::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (size_t n = TakeInto(out); n > 0) co_return n;
    bool ended = false;
    (void)Available(ended);
    if (ended) co_return Fail(ErrEOF());
    co_await arrived_.Wait();
  }
}

void BodySource::NotifyReady() {
  std::shared_ptr<const std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    ready = ready_;
  }
  arrived_.Notify();
  if (ready) (*ready)();
}

Task<Result<size_t>> BodySource::Write(std::span<const uint8_t> head,
                                       std::span<const uint8_t> rest) {
  const size_t total = head.size() + rest.size();
  {
    std::lock_guard lock(mu_);
    if (abandoned_ || writerClosed_) co_return Fail(ErrClosedPipe());
    if (total == 0) co_return size_t{0};
    pending_ = {head, rest};
    pendingLen_ = total;
  }
  // Should this coroutine end early (its worker stops), nobody may copy from its buffers
  // afterwards.
  struct Withdraw {
    BodySource* source;
    ~Withdraw() {
      std::lock_guard lock(source->mu_);
      source->pending_ = {};
      source->pendingLen_ = 0;
    }
  } withdraw{this};
  NotifyReady();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (abandoned_ || cut_) co_return Fail(ErrClosedPipe());
      if (pendingLen_ == 0) co_return total;
    }
    co_await taken_.Wait();
  }
}

Task<Status> BodySource::WriteBuffer(buf::IOBuffer buffer) {
  if (!buffer.Managed()) {
    // The caller's storage is only ours until this returns.
    auto n = co_await Write(buffer.Bytes(), {});
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (abandoned_ || writerClosed_) co_return Fail(ErrClosedPipe());
      if (buffer.IsEmpty()) co_return Status{};
      if (queuedLen_ < kQueuedBytes) {
        queuedLen_ += buffer.Len();
        queued_.push_back(std::move(buffer));
        break;
      }
      queueFull_ = true;
    }
    co_await taken_.Wait();
  }
  NotifyReady();
  co_return Status{};
}

void BodySource::CloseWrite() {
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    if (writerClosed_) return;
    writerClosed_ = true;
    // A write still waiting gives up, as a closed stream's calls do; what of it was taken
    // stays sent.
    if (pendingLen_ > 0) {
      pending_ = {};
      pendingLen_ = 0;
      cut_ = cut = true;
    }
    // So does a block writer waiting for room; the blocks already queued still go.
    if (std::exchange(queueFull_, false)) cut = true;
  }
  if (cut) taken_.Notify();
  NotifyReady();
}

net::Awaitable<Result<size_t>> BodyWriter::Read(std::span<uint8_t>) {
  co_return Fail("http: read from a request body's writing end");
}

net::Awaitable<Result<size_t>> BodyWriter::Write(std::span<const uint8_t> bytes) {
  return source_->Write(bytes, {});
}

net::Awaitable<Result<size_t>> BodyWriter::WriteParts(std::span<const uint8_t> head,
                                                      std::span<const uint8_t> rest) {
  return source_->Write(head, rest);
}

net::Awaitable<Status> BodyWriter::WriteBuffer(buf::IOBuffer buffer) {
  return source_->WriteBuffer(std::move(buffer));
}

Status BodyWriter::Close() {
  source_->CloseWrite();
  return {};
}

namespace {

// The reading end for clients that read bodies (HTTP/1.1): the same rendezvous.
class PipeBody final : public Reader {
 public:
  explicit PipeBody(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}
  ~PipeBody() override { source_->Abandon(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override { return source_->Read(buffer); }

  const std::shared_ptr<BodySource>& Source() const { return source_; }

 private:
  std::shared_ptr<BodySource> source_;
};

}  // namespace

BodyPipe NewBodyPipe() {
  auto source = std::make_shared<BodySource>();
  return BodyPipe{std::make_unique<PipeBody>(source), std::make_unique<BodyWriter>(source)};
}

std::shared_ptr<BodySource> BodySourceOf(const Reader& body) {
  if (auto* pipe = dynamic_cast<const PipeBody*>(&body)) return pipe->Source();
  return nullptr;
}

}  // namespace tessik::httpclient
