#include "more/more_links.h"

#include <memory>

#include "account/account_logic.h"
#include "model/app_log.h"
#include "panel/http_client.h"

namespace tessik::app::more {
namespace {

bool isWebAddress(const std::string& value) {
  return value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0;
}

void logLinksFailure(const std::string& failure) {
  logApp("获取更多链接配置失败: " + failure, AppLogLevel::warning);
}

std::optional<MoreLinks> parsedOrLogged(const Json& map) {
  try {
    return parseMoreLinks(map);
  } catch (const std::exception& e) {
    logLinksFailure(e.what());
    return std::nullopt;
  }
}

// The document at an http(s) address.
async::Future<std::optional<MoreLinks>> fetchMoreLinks(panel::RemoteConfigService& config,
                                                       std::string url) {
  panel::HttpClientOptions o;
  o.connectTimeoutMs = 8000;
  o.sendTimeoutMs = 8000;
  o.receiveTimeoutMs = 10000;
  o.extraCaFile = config.settings().extraCaFile;
  o.timers = config.http().options().timers;
  // Its own client, gone with this call whatever the outcome.
  auto client = std::make_unique<panel::HttpClient>(std::move(o));
  panel::HttpRequest request;
  request.path = std::move(url);
  request.acceptEveryStatus = true;
  request.plainText = true;
  std::optional<panel::HttpResponse> reply;
  std::string failure;
  try {
    reply = co_await client->send(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!reply) {
    logLinksFailure(failure);
    co_return std::nullopt;
  }
  if (reply->status != 200) {
    logLinksFailure(account::l10nText("serverReturnedError") + ": " +
                    std::to_string(reply->status));
    co_return std::nullopt;
  }
  const auto map = panel::decodeConfigPayload(reply->body);
  if (!map) {
    logLinksFailure(account::l10nText("configParseFailed"));
    co_return std::nullopt;
  }
  co_return parsedOrLogged(*map);
}

async::Future<std::optional<MoreLinks>> lookupMoreLinks(panel::RemoteConfigService& config,
                                                        std::string name) {
  std::optional<Json> map;
  try {
    map = co_await config.lookupMoreLinksTxt(std::move(name));
  } catch (const std::exception& e) {
    logLinksFailure(e.what());
    co_return std::nullopt;
  }
  if (!map) {
    logLinksFailure("no TXT record gave a document");
    co_return std::nullopt;
  }
  co_return parsedOrLogged(*map);
}

}  // namespace

MoreLinks parseMoreLinks(const Json& document) {
  return ::tessik::app::fromJson<MoreLinks>(document);
}

std::vector<MoreLinkItem> shownItems(const MoreLinkGroup& group) {
  std::vector<MoreLinkItem> out;
  for (const auto& item : group.list)
    if (item.needConnected) out.push_back(item);
  return out;
}

int moreLinkColumns(double width) {
  if (width > 1200) return 8;
  if (width > 900) return 7;
  if (width > 600) return 5;
  if (width > 380) return 4;
  return 3;
}

double moreTileWidth(double width, int columns) {
  return (width - (columns - 1) * 8.0) / columns;
}

async::Future<std::optional<MoreLinks>> getMoreLinks(panel::RemoteConfigService& config,
                                                     std::string value) {
  if (value.empty()) co_return std::nullopt;
  if (isWebAddress(value)) co_return co_await fetchMoreLinks(config, std::move(value));
  co_return co_await lookupMoreLinks(config, std::move(value));
}

}  // namespace tessik::app::more
