#include "component/dialer/tfo.h"

namespace tessik::dialer {

namespace {

bool Passed(net::Deadline d) {
  return d != net::kNoDeadline && d <= net::Clock::now();
}

Task<Result<bool>> ReceiveDialed(sync::Channel<bool>& dialed) {
  auto value = co_await dialed.Receive();
  if (!value) co_return Fail(CanceledError());
  co_return *value;
}

Task<Result<std::unique_ptr<net::Conn>>> DialFastOpen(net::PlatformDialer dialer,
                                                      std::string network, std::string address,
                                                      context::ContextPtr ctx,
                                                      std::span<const uint8_t> first) {
  co_return co_await dialer.DialFastOpen(std::move(ctx), network, address, first);
}

}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

TfoConn::TfoConn(DialFunc dialFn, std::chrono::steady_clock::duration timeout)
    : dialFn_(std::move(dialFn)) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TfoConn::~TfoConn() {
  if (!closed_) (void)Close();
}

Task<Status> TfoConn::Dial(std::span<const uint8_t> first) {
  context::ContextPtr dialCtx = ctx_;
  context::CancelFunc releaseDialCtx = [] {};
  net::Deadline writeDeadline = writeDeadline_;
  if (writeDeadline != net::kNoDeadline) {
    auto [bounded, cancel] = context::WithDeadline(ctx_, writeDeadline);
    dialCtx = std::move(bounded);
    releaseDialCtx = std::move(cancel);
  }
  auto conn = co_await dialFn_(dialCtx, first);
  releaseDialCtx();
  if (!conn) {
    // The write deadline, not the dial window, ended the dial: report it as a write would.
    if (Passed(writeDeadline) && !ctx_->IsDone()) co_return Fail(ErrTimeout());
    co_return Fail(conn.error());
  }
  if (closed_) {
    (void)(*conn)->Close();
    co_return Fail(ErrClosedPipe());
  }
  // Deadlines set while the connection was pending still hold.
  if (readDeadline_ != net::kNoDeadline) {
    if (auto st = (*conn)->SetReadDeadline(readDeadline_); !st) co_return st;
  }
  if (writeDeadline_ != net::kNoDeadline) {
    if (auto st = (*conn)->SetWriteDeadline(writeDeadline_); !st) co_return st;
  }
  conn_ = std::move(*conn);
  (void)dialed_.TrySend(true);
  co_return Status{};
}

Task<Result<size_t>> TfoConn::Write(std::span<const uint8_t> bytes) {
  if (closed_) co_return Fail(ErrClosedPipe());
  if (conn_) co_return co_await conn_->Write(bytes);
  if (Passed(writeDeadline_)) co_return Fail(ErrTimeout());
  auto dialed = co_await Dial(bytes);
  if (!dialed) co_return Fail(dialed.error());
  co_return bytes.size();
}

Task<Result<size_t>> TfoConn::Read(std::span<uint8_t> buffer) {
  if (closed_) co_return Fail(ErrClosedPipe());
  while (!conn_) {
    net::Deadline deadline = readDeadline_;
    if (Passed(deadline)) co_return Fail(ErrTimeout());
    auto wait = deadline != net::kNoDeadline ? context::WithDeadline(ctx_, deadline)
                                             : context::WithCancel(ctx_);
    wakeReader_ = wait.cancel;
    auto got = co_await context::RunWithContext<bool>(wait.ctx, ReceiveDialed(dialed_));
    wakeReader_ = nullptr;
    wait.cancel();
    if (closed_) co_return Fail(ErrClosedPipe());
    if (conn_) break;
    if (ctx_->IsDone()) co_return Fail(ErrUnexpectedEOF());
    if (Passed(readDeadline_)) co_return Fail(ErrTimeout());
    (void)got;  // woken for a new deadline: wait again
  }
  co_return co_await conn_->Read(buffer);
}

Status TfoConn::Close() {
  closed_ = true;
  cancel_();
  if (wakeReader_) wakeReader_();
  if (conn_) return conn_->Close();
  return {};
}

net::Addr TfoConn::LocalAddr() const {
  return conn_ ? conn_->LocalAddr() : net::Addr::Tcp(net::IpAddr(), 0);
}

net::Addr TfoConn::RemoteAddr() const {
  return conn_ ? conn_->RemoteAddr() : net::Addr::Tcp(net::IpAddr(), 0);
}

Status TfoConn::SetDeadline(net::Deadline t) {
  if (!conn_) {
    readDeadline_ = writeDeadline_ = t;
    if (wakeReader_) wakeReader_();
    return {};
  }
  if (auto st = conn_->SetReadDeadline(t); !st) return st;
  return conn_->SetWriteDeadline(t);
}

Status TfoConn::SetReadDeadline(net::Deadline t) {
  if (!conn_) {
    readDeadline_ = t;
    if (wakeReader_) wakeReader_();
    return {};
  }
  return conn_->SetReadDeadline(t);
}

Status TfoConn::SetWriteDeadline(net::Deadline t) {
  if (!conn_) {
    writeDeadline_ = t;
    return {};
  }
  return conn_->SetWriteDeadline(t);
}

std::unique_ptr<net::Conn> dialTFO(context::ContextPtr, std::string_view network,
                                   std::string_view address, const net::PlatformDialer& dialer) {
  auto dialFn = [dialer, network = std::string(network), address = std::string(address)](
                    context::ContextPtr ctx, std::span<const uint8_t> first) {
    return DialFastOpen(dialer, network, address, std::move(ctx), first);
  };
  return std::make_unique<TfoConn>(std::move(dialFn));
}

}  // namespace tessik::dialer
