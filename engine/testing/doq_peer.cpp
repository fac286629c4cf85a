#include "testing/doq_peer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "common/net/io.h"
#include "dns/msg/msg.h"

namespace tessik::testing {

std::unique_ptr<DoqPeer> DoqPeer::Start() {
  auto peer = std::unique_ptr<DoqPeer>(new DoqPeer());
  peer->Listen();
  if (peer->port_ == 0) return nullptr;
  peer->work_.emplace(peer->io_.get_executor());
  peer->thread_ = std::thread([p = peer.get()] { p->io_.run(); });
  return peer;
}

DoqPeer::~DoqPeer() {
  std::promise<void> done;
  boost::asio::post(io_, [this, &done] {
    for (auto& c : conns_) (void)c->CloseWithError(0, "");
    conns_.clear();
    if (listener_) (void)listener_->Close();
    listener_.reset();
    done.set_value();
  });
  done.get_future().wait();
  // The closes go out and the sockets close; then the worker runs out of work.
  work_.reset();
  thread_.join();
}

void DoqPeer::Listen() {
  auto socket = LoopbackUdp(io_, port_);
  auto listener = quic::Listener::Listen(io_.get_executor(), std::move(socket),
                                         QuicServerTls(std::vector<std::string>{"doq"}));
  if (!listener) return;
  listener_ = std::move(*listener);
  port_ = listener_->Addr().Port();
  Spawn(io_.get_executor(), Serve(listener_));
}

void DoqPeer::Restart() {
  std::promise<void> done;
  boost::asio::post(io_, [this, &done] {
    for (auto& c : conns_) (void)c->CloseWithError(0, "");
    conns_.clear();
    (void)listener_->Close();
    listener_.reset();
    done.set_value();
  });
  done.get_future().wait();
  // The old socket lets go of the port once its last connection has sent its close.
  for (int i = 0; i < 200; ++i) {
    std::promise<bool> listened;
    boost::asio::post(io_, [this, &listened] {
      try {
        Listen();
        listened.set_value(listener_ != nullptr);
      } catch (...) {
        listened.set_value(false);
      }
    });
    if (listened.get_future().get()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<uint16_t> DoqPeer::SeenIds() const {
  std::lock_guard lock(mu_);
  return ids_;
}

Task<void> DoqPeer::Serve(std::shared_ptr<quic::Listener> listener) {
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    ++connections_;
    conns_.push_back(*conn);
    Spawn(io_.get_executor(), ServeConn(*conn));
  }
}

Task<void> DoqPeer::ServeConn(std::shared_ptr<quic::Connection> conn) {
  while (true) {
    auto accepted = co_await conn->AcceptStream();
    if (!accepted) co_return;
    std::shared_ptr<quic::Stream> stream = std::move(*accepted);
    auto answer = [this, stream]() -> Task<void> {
      uint8_t len[2];
      if (!co_await net::ReadFull(*stream, len)) co_return;
      std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
      if (!co_await net::ReadFull(*stream, body)) co_return;
      auto query = dnsmsg::Msg::FromWire(body);
      if (!query || query->question.empty()) co_return;
      ++queries_;
      {
        std::lock_guard lock(mu_);
        ids_.push_back(query->id);
      }
      if (silent_) {
        std::vector<uint8_t> rest(1);
        (void)co_await stream->Read(rest);  // until the client gives up
        co_return;
      }
      dnsmsg::Msg reply;
      reply.SetReply(*query);
      const std::string& name = query->question[0].name;
      if (name.starts_with("long.")) {
        auto txt = dnsmsg::NewTXT(name, 60, std::vector<std::string>(12, std::string(250, 'x')));
        if (txt) reply.answer.push_back(*txt);
      } else {
        reply.answer.push_back(dnsmsg::NewA(name, 60, net::IpAddr::V4(192, 0, 2, 7)));
      }
      auto wire = reply.Pack();
      if (!wire) co_return;
      std::vector<uint8_t> out = {static_cast<uint8_t>(wire->size() >> 8),
                                  static_cast<uint8_t>(wire->size())};
      out.insert(out.end(), wire->begin(), wire->end());
      (void)co_await stream->Write(out);
      (void)stream->CloseWrite();
    };
    Spawn(io_.get_executor(), std::move(answer));
  }
}

}  // namespace tessik::testing
