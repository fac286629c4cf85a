#pragma once
// Settings of one KCP tunnel (a reliable stream transport over UDP with Reed-Solomon error
// correction, a packet cipher, a stream multiplexer and optional Snappy compression), and the
// packet ciphers chosen by name. Client and server agree on nothing at run time: both ends must
// be given the same key, cipher, shards, compression and multiplexer version.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "common/structure/structure.h"

namespace tessik::kcptun {

// The pass phrase used when none is configured; a build setting, and a warning when used.
#ifndef TESSIK_KCPTUN_DEFAULT_KEY
#define TESSIK_KCPTUN_DEFAULT_KEY "we're all ears"
#endif

struct Config {
  std::string Key{};
  std::string Crypt{};
  std::string Mode{};
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // The keys of a "kcptun" plug-in's options and of a "kcp-tun" record.
  static constexpr auto Fields() {
    using S = Config;
    using structure::Field;
    return structure::Fields(
        Field<&S::Key>("key,omitempty"), Field<&S::Crypt>("crypt,omitempty"),
        Field<&S::Mode>("mode,omitempty"), Field<&S::Conn>("conn,omitempty"),
        Field<&S::AutoExpire>("autoexpire,omitempty"),
        Field<&S::ScavengeTTL>("scavengettl,omitempty"), Field<&S::MTU>("mtu,omitempty"),
        Field<&S::RateLimit>("ratelimit,omitempty"), Field<&S::SndWnd>("sndwnd,omitempty"),
        Field<&S::RcvWnd>("rcvwnd,omitempty"), Field<&S::DataShard>("datashard,omitempty"),
        Field<&S::ParityShard>("parityshard,omitempty"), Field<&S::DSCP>("dscp,omitempty"),
        Field<&S::NoComp>("nocomp,omitempty"), Field<&S::AckNodelay>("acknodelay,omitempty"),
        Field<&S::NoDelay>("nodelay,omitempty"), Field<&S::Interval>("interval,omitempty"),
        Field<&S::Resend>("resend,omitempty"), Field<&S::NoCongestion>("nc,omitempty"),
        Field<&S::SockBuf>("sockbuf,omitempty"), Field<&S::SmuxVer>("smuxver,omitempty"),
        Field<&S::SmuxBuf>("smuxbuf,omitempty"), Field<&S::FrameSize>("framesize,omitempty"),
        Field<&S::StreamBuf>("streambuf,omitempty"), Field<&S::KeepAlive>("keepalive,omitempty"));
  }

  // Defaults for zero values, then the mode's timing values; never fails, only logs.
  void FillDefaults();
};

// A packet cipher. Every packet it handles starts with a 16-byte nonce and a 4-byte checksum
// of the rest; `Encrypt` and `Decrypt` work in place on the whole packet.
class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual void Encrypt(std::span<uint8_t> packet) = 0;
  virtual void Decrypt(std::span<uint8_t> packet) = 0;
};

// Refuses the cipher names whose ciphers are not built here, which would otherwise be taken
// for "aes" and fail every packet against a peer that has them.
Status CheckCipher(const std::string& crypt);

// The cipher `config.Crypt` names, keyed from `config.Key`; nullptr for "null" (packets carry
// no cipher header at all). An unknown name becomes "aes".
std::shared_ptr<BlockCrypt> NewBlock(Config& config);

}  // namespace tessik::kcptun
