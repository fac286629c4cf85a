#include "hub/executor/general.h"

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "config/config.h"
#include "testing/log_capture.h"

namespace tessik::executor {
namespace {

// A record that differs from the start-up values in every field updateGeneral installs.
config::General Changed() {
  config::General general;
  general.Inbound.InboundTfo = true;
  general.Inbound.InboundMPTCP = true;
  general.Mode = tunnel::TunnelMode::Global;
  general.UnifiedDelay = true;
  general.IPv6 = true;
  general.Interface = "eth9";
  general.RoutingMark = 255;
  general.GeoXUrl = {"https://geo.test/ip.dat", "https://geo.test/c.mmdb",
                     "https://geo.test/asn.mmdb", "https://geo.test/site.dat"};
  general.GeodataMode = true;
  general.GeodataLoader = "standard";
  general.GeositeMatcher = "mph";
  general.TCPConcurrent = true;
  general.FindProcessMode = process::FindProcessMode::Off;
  general.GlobalClientFingerprint = "chrome";
  general.GlobalUA = "general-test/1";
  general.ETagSupport = false;
  general.KeepAliveIdle = 600;
  general.KeepAliveInterval = 15;
  general.DisableKeepAlive = true;
  return general;
}

// Every install changes process-wide values; the parse's lock keeps these tests from
// overlapping with parses elsewhere in the binary.
class GeneralTest : public ::testing::Test {
 protected:
  std::lock_guard<std::mutex> lock_{config::ConfigurationMutex()};
};

// A TUN's strict route lets out what carries its mark: settings applied without a mark of
// their own (an API patch, a reload) must not take that mark off the core's sockets.
TEST_F(GeneralTest, SettingsWithoutAMarkKeepTheTunMark) {
  dialer::SetTunRoutingMark(8228);
  auto restore = temporaryUpdateGeneral(config::General{});
  EXPECT_EQ(dialer::GlobalRoutingMark(), 8228);
  EXPECT_EQ(GetGeneral().RoutingMark, 0);
  restore();
  dialer::SetTunRoutingMark(0);
}

TEST_F(GeneralTest, TemporaryInstallIsUndoneByItsRestore) {
  const std::string before = config::GeneralJSON(GetGeneral());
  const config::General changed = Changed();
  auto restore = temporaryUpdateGeneral(changed);
  config::General live = GetGeneral();
  // What the parse does not fill, and what listeners own, comes back as it was.
  EXPECT_EQ(config::GeneralJSON(live), config::GeneralJSON([&] {
              config::General expected = changed;
              expected.LogLevel = live.LogLevel;
              expected.Inbound.BindAddress = live.Inbound.BindAddress;
              expected.Inbound.LanAllowedIPs = live.Inbound.LanAllowedIPs;
              return expected;
            }()));
  restore();
  EXPECT_EQ(config::GeneralJSON(GetGeneral()), before);
}

TEST_F(GeneralTest, InformationLinesAndTheFingerprintWarning) {
  const config::General before = GetGeneral();
  config::General general = Changed();
  {
    testing::LogCapture log;
    updateGeneral(general, true);
    EXPECT_EQ(log.Count("Use routing mark: 0xff"), 1) << log.Text();
    EXPECT_EQ(log.Count("Use tcp concurrent"), 1);
    EXPECT_EQ(log.Count("`global-client-fingerprint` configuration is deprecated"), 1);
  }
  {
    testing::LogCapture log;
    general.IPv6 = false;
    updateGeneral(general, false);
    EXPECT_FALSE(log.Contains("Use routing mark"));
    EXPECT_EQ(log.Count("`global-client-fingerprint` configuration is deprecated"), 1);
    EXPECT_FALSE(GetGeneral().IPv6);
  }
  updateGeneral(before, false);
}

}  // namespace
}  // namespace tessik::executor
