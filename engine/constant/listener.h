#pragma once
// Inbound listeners as the configuration applier manages them, and the accepted-connection
// context the tunnel works with.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace tessik::constant {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // True when `other` is the same configuration (options compare their JSON encodings).
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The address the listener serves (the common base answers with RawAddress).
  virtual std::string Address() const = 0;
  virtual Status Close() = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  // Starts accepting; everything accepted goes to `tunnel`.
  virtual Status Listen(std::shared_ptr<Tunnel> tunnel) = 0;
  virtual std::string Name() const = 0;
  // The listen address built from the configuration, as host and port.
  virtual std::string RawAddress() const = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Addr> AddrList() const = 0;
  virtual Status Close() = 0;
  virtual std::string Config() const = 0;
};

// An accepted stream with its metadata.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The accepted connection; implementations return their buffered form (covariantly), through
  // which the sniffer peeks at the first bytes.
  virtual net::Conn& Conn() = 0;
  // A random version-4 UUID given at creation, in its canonical text form.
  virtual const std::string& ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

}  // namespace tessik::constant
