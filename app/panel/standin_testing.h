#pragma once

// The stand-in panel of tests/panel/standin.py as a test's peer: started on a free port of
// 127.0.0.1 (plain HTTP, or HTTPS with a CA made for it), its reply table changed while the
// test runs, its request log read back. Stopped by its own process id with the object.

#include <memory>
#include <string>

#include "model/json.h"
#include "testing/peers.h"
#include "testing/test_util.h"

namespace tessik::app::testing {

// Where a stand-in serves: an address of its own, in a network namespace the test made (""
// the test's own).
struct StandInPlace {
  std::string host = "127.0.0.1";
  std::string netns;
};

class StandIn {
 public:
  // None when python3 or the script could not be started.
  // `port` 0: a free one of the system's choice.
  static std::unique_ptr<StandIn> start(bool tls = false, std::uint16_t port = 0,
                                        StandInPlace place = {});
  ~StandIn();

  std::uint16_t port() const { return port_; }
  // "http://<host>:P" (or https).
  std::string origin() const;
  // The CA file a client must trust for the HTTPS stand-in.
  std::string caFile() const { return dir_.file("tls/ca.pem"); }
  qint64 pid() const { return peer_->pid(); }

  // Merges routes into the table ({"GET /path": {route}}).
  void routes(const Json& table);
  void route(const std::string& key, const Json& route) { routes(Json{{key, route}}); }
  void reset();
  // Lets held requests of the key answer ("" for all).
  void release(const std::string& key = "");
  Json log();
  // The log entries of one "METHOD /path".
  std::vector<Json> requests(const std::string& key);
  void stop();

 private:
  StandIn() = default;
  Json control(const std::string& path, const Json& body);
  TempDir dir_;
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string host_ = "127.0.0.1";
};

QString standInScript();

}  // namespace tessik::app::testing
