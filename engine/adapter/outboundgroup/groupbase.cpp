#include "adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <unordered_set>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "common/callback/callback.h"
#include "common/net/relay.h"
#include "common/sync/latch.h"
#include "common/text/unicode.h"
#include "common/utils/json.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tessik::outboundgroup {

namespace {

using constant::AdapterType;

// A refused connection means the member's server is down now, whatever the wording: the system
// spells the error "Connection refused", some peers "connection refused".
bool IsRefused(const Error& err) {
  if (IsCode(err, std::make_error_code(std::errc::connection_refused))) return true;
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("connection refused") != std::string::npos;
}

}  // namespace

Result<std::vector<std::shared_ptr<const regex::Regex>>> CompileFilter(std::string_view filter) {
  if (filter.empty()) return std::vector<std::shared_ptr<const regex::Regex>>();
  return regex::CompileEach(text::Split(filter, '`'));
}

Result<GroupBaseParts> NewGroupBase(GroupBaseOption option) {
  auto filters = CompileFilter(option.Filter);
  if (!filters) return Fail(Errorf("invalid filter regex: {}", filters.error()));
  auto excludes = CompileFilter(option.ExcludeFilter);
  if (!excludes) return Fail(Errorf("invalid excludeFilter regex: {}", excludes.error()));
  return GroupBaseParts{std::move(option), std::move(*filters), std::move(*excludes)};
}

constant::ProxyPtr CompatibleProxy() {
  auto table = tunnel::ProxyTable();
  if (auto it = table.find("COMPATIBLE"); it != table.end()) return it->second;
  static const constant::ProxyPtr fallback = adapter::NewProxy(outbound::NewCompatible());
  return fallback;
}

GroupBase::GroupBase(GroupBaseParts parts)
    : outbound::Base(outbound::BaseParams{.Name = parts.option.Name, .Type = parts.option.Type}),
      hidden_(parts.option.Hidden),
      icon_(parts.option.Icon),
      filterRegs_(std::move(parts.filterRegs)),
      excludeFilterRegs_(std::move(parts.excludeFilterRegs)),
      providers_(std::move(parts.option.Providers)),
      testTimeout_(parts.option.TestTimeout == 0 ? 5000 : parts.option.TestTimeout),
      maxFailedTimes_(parts.option.MaxFailedTimes == 0 ? 5 : parts.option.MaxFailedTimes) {
  if (!parts.option.ExcludeType.empty()) {
    excludeTypeArray_ = text::Split(parts.option.ExcludeType, '|');
  }
}

std::shared_ptr<GroupBase> GroupBase::self() {
  return std::static_pointer_cast<GroupBase>(shared_from_this());
}

ProxyListPtr GroupBase::GetProxies(bool touch) const {
  if (touch) touchProviders();
  std::lock_guard lock(getProxiesMutex_);
  // Every dial asks: the cached list is checked against the providers in place, without
  // building a list of their versions.
  if (providerProxies_ && providerVersions_.size() == providers_.size() &&
      std::equal(providers_.begin(), providers_.end(), providerVersions_.begin(),
                 [](const auto& pd, uint32_t version) { return pd->Version() == version; })) {
    return providerProxies_;
  }
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& pd : providers_) versions.push_back(pd->Version());

  ProxyList proxies;
  if (!filterRegs_.empty()) {
    for (const auto& pd : providers_) {
      auto list = pd->Proxies();
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        proxies.insert(proxies.end(), list.begin(), list.end());
        continue;
      }
      std::unordered_set<std::string> seen;
      for (const auto& re : filterRegs_) {
        for (const auto& p : list) {
          auto name = p->Name();
          if (re->Search(name) && seen.insert(name).second) proxies.push_back(p);
        }
      }
    }
  } else {
    for (const auto& pd : providers_) {
      auto list = pd->Proxies();
      proxies.insert(proxies.end(), list.begin(), list.end());
    }
  }
  if (providers_.size() > 1 && filterRegs_.size() > 1) {
    ProxyList ordered;
    std::unordered_set<std::string> seen;
    for (const auto& re : filterRegs_) {
      for (const auto& p : proxies) {
        auto name = p->Name();
        if (!seen.contains(name) && re->Search(name)) {
          seen.insert(name);
          ordered.push_back(p);
        }
      }
    }
    for (const auto& p : proxies) {
      if (seen.insert(p->Name()).second) ordered.push_back(p);
    }
    proxies = std::move(ordered);
  }
  if (!excludeFilterRegs_.empty()) {
    std::erase_if(proxies, [&](const constant::ProxyPtr& p) {
      auto name = p->Name();
      return std::any_of(excludeFilterRegs_.begin(), excludeFilterRegs_.end(),
                         [&](const auto& re) { return re->Search(name); });
    });
  }
  if (excludeTypeArray_) {
    std::erase_if(proxies, [&](const constant::ProxyPtr& p) {
      auto type = constant::String(p->Type());
      return std::any_of(excludeTypeArray_->begin(), excludeTypeArray_->end(),
                         [&](const std::string& t) { return text::EqualFold(t, type); });
    });
  }
  if (proxies.empty()) return std::make_shared<const ProxyList>(ProxyList{CompatibleProxy()});
  providerVersions_ = std::move(versions);
  providerProxies_ = std::make_shared<const ProxyList>(std::move(proxies));
  return providerProxies_;
}

void GroupBase::touchProviders() const {
  for (const auto& pd : providers_) pd->Touch();
}

Task<Result<DelayMap>> GroupBase::URLTest(context::ContextPtr ctx, std::string url,
                                          utils::IntRanges<uint16_t> expected) {
  auto members = GetProxies(false);
  struct Shared {
    std::mutex mu;  // guards delays
    DelayMap delays;
    sync::Latch done;
  };
  auto shared = std::make_shared<Shared>();
  shared->done.Add(members->size());
  auto executor = co_await asio::this_coro::executor;
  for (const auto& proxy : *members) {
    auto test = [shared, proxy, ctx, url, expected]() -> Task<void> {
      auto delay = co_await proxy->URLTest(ctx, url, expected);
      if (delay) {
        std::lock_guard lock(shared->mu);
        shared->delays[proxy->Name()] = *delay;
      }
      shared->done.CountDown();
    };
    Spawn(executor, std::move(test));
  }
  (void)co_await shared->done.Wait();
  std::lock_guard lock(shared->mu);
  if (shared->delays.empty()) co_return Fail("get delay: all proxies timeout");
  co_return shared->delays;
}

void GroupBase::onDialFailed(AdapterType memberType, const Error& err, Action action) {
  switch (memberType) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return;
    default:
      break;
  }
  if (Is(err, constant::ErrNotSupport())) return;
  auto group = self();
  auto count = [group, err, action = std::move(action)]() -> Task<void> {
    co_await group->CountFailure(err, action);
  };
  Spawn(Workers::Default().Next(), std::move(count));
}

Task<void> GroupBase::CountFailure(Error err, Action action) {
  if (IsRefused(err)) {
    co_await action();
    co_return;
  }
  auto guard = co_await failedTestMux_.Lock();
  if (!guard) co_return;
  const int64_t before = failedTimes_.fetch_add(1);
  if (before == 0) {
    log::Debugln("ProxyGroup: {} first failed", Name());
    failedTime_ = now_();
    co_return;
  }
  if (now_() - failedTime_ > testTimeout_) {
    failedTimes_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", Name(), failedTimes_.load());
  if (failedTimes_.load() >= maxFailedTimes_) {
    log::Warnln("because {} failed multiple times, activate health check", Name());
    co_await action();
  }
}

void GroupBase::onDialSuccess() {
  if (!failedTesting_.load()) failedTimes_.store(0);
}

Task<void> GroupBase::healthCheck() {
  if (failedTesting_.exchange(true)) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<sync::Latch>(providers_.size());
  for (const auto& pd : providers_) {
    auto check = [pd, done]() -> Task<void> {
      co_await pd->HealthCheck();
      done->CountDown();
    };
    Spawn(executor, std::move(check));
  }
  (void)co_await done->Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

std::unique_ptr<constant::Conn> GroupBase::WrapConn(std::unique_ptr<constant::Conn> conn,
                                                    AdapterType memberType, Action action) {
  conn->AppendToChains(*this);
  if (!action || !net::NeedHandshake(conn.get())) return conn;
  std::weak_ptr<GroupBase> weak = self();
  return callback::NewFirstWriteCallBackConn(
      std::move(conn), [weak, memberType, action = std::move(action)](std::optional<Error> err) {
        auto group = weak.lock();
        if (!group) return;
        if (err) {
          group->onDialFailed(memberType, *err, action);
        } else {
          group->onDialSuccess();
        }
      });
}

Task<Result<std::unique_ptr<constant::Conn>>> GroupBase::DialThrough(constant::ProxyPtr member,
                                                                     context::ContextPtr ctx,
                                                                     constant::MetadataPtr metadata,
                                                                     Action action) {
  auto conn = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!conn) {
    if (action) onDialFailed(member->Type(), conn.error(), action);
    co_return Fail(conn.error());
  }
  co_return WrapConn(std::move(*conn), member->Type(), std::move(action));
}

Task<Result<std::unique_ptr<constant::PacketConn>>> GroupBase::ListenThrough(
    constant::ProxyPtr member, context::ContextPtr ctx, constant::MetadataPtr metadata,
    Action action) {
  auto conn = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!conn) {
    if (action) onDialFailed(member->Type(), conn.error(), action);
    co_return Fail(conn.error());
  }
  (*conn)->AppendToChains(*this);
  co_return std::move(*conn);
}

void GroupBase::BaseFields(constant::JSONFields& fields) const {
  std::string all = "[";
  // Named: the list may be replaced meanwhile, and a temporary would go before the loop.
  const auto proxies = GetProxies(false);
  for (const auto& p : *proxies) {
    if (all.size() > 1) all += ',';
    utils::AppendQuotedJSON(all, p->Name());
  }
  all += ']';
  fields.push_back({"all", std::move(all)});
  fields.push_back({"hidden", hidden_ ? "true" : "false"});
  fields.push_back({"icon", utils::QuoteJSON(icon_)});
}

}  // namespace tessik::outboundgroup
