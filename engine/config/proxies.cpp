#include "config/proxies.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "config/config.h"
#include "config/proxy_kinds.h"

namespace tessik::config {

namespace {

const structure::Decoder& GroupDecoder() {
  static const structure::Decoder decoder({.tag = "group", .weak = true});
  return decoder;
}

struct graphNode {
  int indegree = 0;
  int topo = -1;
  utils::Value* data = nullptr;
  int outdegree = 0;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;
};

}  // namespace

Status proxyGroupsDagSort(std::vector<utils::Value>& groupsConfig) {
  // The maps are moved into their sorted places at the end; the graph points at the originals.
  std::vector<utils::Value> original = std::move(groupsConfig);
  groupsConfig.assign(original.size(), utils::Value());
  std::map<std::string, graphNode> graph;
  for (utils::Value& mapping : original) {
    GroupCommonOption option;
    if (auto st = GroupDecoder().Decode(mapping, &option); !st) {
      groupsConfig = std::move(original);
      return Fail(Errorf("ProxyGroup {}: {}", option.Name, st.error()));
    }
    auto [node, created] = graph.try_emplace(option.Name);
    if (!created && node->second.data != nullptr) {
      groupsConfig = std::move(original);
      return Fail(Errorf("ProxyGroup {}: duplicate group name", option.Name));
    }
    node->second.data = &mapping;
    for (const std::string& member : option.Proxies) graph[member].indegree++;
    node->second.option = std::move(option);
  }

  std::deque<std::string> queue;
  for (const auto& [name, node] : graph) {
    if (node.indegree == 0) queue.push_back(name);
  }
  size_t index = 0;
  for (; !queue.empty(); queue.pop_front()) {
    auto it = graph.find(queue.front());
    graphNode& node = it->second;
    if (node.option) {
      ++index;
      groupsConfig[groupsConfig.size() - index] = std::move(*node.data);
      for (const std::string& member : node.option->Proxies) {
        if (--graph[member].indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) return {};

  // A loop: peel off from the leaves upwards whatever is not on one.
  for (auto& [name, node] : graph) {
    if (!node.option) continue;
    for (const std::string& member : node.option->Proxies) {
      node.outdegree++;
      graph[member].from.push_back(name);
    }
  }
  for (const auto& [name, node] : graph) {
    if (node.outdegree == 0) queue.push_back(name);
  }
  for (; !queue.empty(); queue.pop_front()) {
    auto it = graph.find(queue.front());
    for (const std::string& from : it->second.from) {
      if (--graph[from].outdegree == 0) queue.push_back(from);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const auto& [name, node] : graph) loop.push_back(name);
  // The maps not yet placed keep their document order in the free places, so the caller's list
  // still holds every group.
  size_t free = 0;
  for (utils::Value& mapping : original) {
    if (mapping.is_null()) continue;
    while (!groupsConfig[free].is_null()) ++free;
    groupsConfig[free] = std::move(mapping);
  }
  return Fail(Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                     fmt::join(loop, " ")));
}

bool validateDialerProxiesHasCycle(const std::string& current,
                                   const std::map<std::string, std::string>& graph,
                                   std::set<std::string>& visited, std::vector<std::string>& path) {
  std::unordered_set<std::string> onPath(path.begin(), path.end());
  for (std::string name = current;;) {
    if (onPath.contains(name)) return true;
    if (visited.contains(name)) break;
    path.push_back(name);
    onPath.insert(name);
    auto next = graph.find(name);
    if (next == graph.end()) break;
    name = next->second;
  }
  // The chain ends: later walks that reach any of its names stop there.
  visited.insert(path.begin(), path.end());
  return false;
}

Status validateDialerProxies(const tunnel::ProxyMap& proxies) {
  std::map<std::string, std::string> graph;
  for (const auto& [name, proxy] : proxies) {
    const std::string dialerProxy = proxy->ProxyInfo().DialerProxy;
    if (dialerProxy.empty()) continue;
    if (!proxies.contains(dialerProxy)) {
      return Fail(Errorf("proxy [{}] dialer-proxy [{}] not found", name, dialerProxy));
    }
    graph.emplace(name, dialerProxy);
  }
  std::set<std::string> visited;
  for (const auto& [name, dialerProxy] : graph) {
    std::vector<std::string> path;
    if (validateDialerProxiesHasCycle(name, graph, visited, path)) {
      return Fail(Errorf("proxy [{}] has circular dialer-proxy dependency", name));
    }
  }
  return {};
}

Result<ParsedProxies> parseProxies(const RawConfig& raw) {
  ParsedProxies parsed;
  tunnel::ProxyMap& proxies = parsed.proxies;
  for (auto& builtin : BuiltinProxies()) proxies.emplace(builtin->Name(), std::move(builtin));
  std::vector<std::string> proxyList = {"DIRECT", "REJECT"};
  std::vector<std::string> proxyNames;

  for (size_t idx = 0; idx < raw.Proxy.size(); ++idx) {
    auto proxy = ParseProxy(raw.Proxy[idx]);
    if (!proxy) {
      return Fail(Error::WithCause(fmt::format("proxy {}: {}", idx, proxy.error()), proxy.error()));
    }
    const std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Fail(Errorf("proxy {} is the duplicate name", name));
    proxies.emplace(name, std::move(*proxy));
    proxyList.push_back(name);
    proxyNames.push_back(name);
  }

  bool globalDefined = false;
  for (size_t idx = 0; idx < raw.ProxyGroup.size(); ++idx) {
    const utils::Value& mapping = raw.ProxyGroup[idx];
    auto name = mapping.is_object() ? mapping.find("name") : mapping.end();
    if (name == mapping.end() || !name->is_string()) {
      return Fail(Errorf("proxy group {}: missing name", idx));
    }
    const std::string& groupName = name->get_ref<const std::string&>();
    if (groupName == "GLOBAL") globalDefined = true;
    proxyList.push_back(groupName);
  }

  std::vector<utils::Value> groupsConfig = raw.ProxyGroup;
  if (auto st = proxyGroupsDagSort(groupsConfig); !st) return Fail(st.error());

  std::vector<std::string> providerNames;
  if (raw.ProxyProvider) {
    for (const auto& [name, mapping] : *raw.ProxyProvider) {
      if (name == "default") return Fail(Errorf("can not defined a provider called `{}`", name));
      auto provider = ParseProxyProvider(name, mapping);
      if (!provider) {
        return Fail(Error::WithCause(
            fmt::format("parse proxy provider {} error: {}", name, provider.error()),
            provider.error()));
      }
      parsed.providers.emplace(name, std::move(*provider));
      providerNames.push_back(name);
    }
  }
  std::sort(proxyNames.begin(), proxyNames.end());
  std::sort(providerNames.begin(), providerNames.end());

  for (size_t idx = 0; idx < groupsConfig.size(); ++idx) {
    auto group =
        ParseProxyGroup(groupsConfig[idx], proxies, parsed.providers, proxyNames, providerNames);
    if (!group) {
      return Fail(
          Error::WithCause(fmt::format("proxy group[{}]: {}", idx, group.error()), group.error()));
    }
    const std::string name = (*group)->Name();
    if (proxies.contains(name)) return Fail(Errorf("proxy group {}: the duplicate name", name));
    proxies.emplace(name, std::move(*group));
  }

  std::vector<constant::ProxyPtr> members;
  for (const std::string& name : proxyList) {
    const constant::ProxyPtr& proxy = proxies.at(name);
    if (proxy->Type() != constant::AdapterType::Pass) members.push_back(proxy);
  }
  auto defaultProvider = NewDefaultProvider(std::move(members));
  if (!defaultProvider) return Fail(defaultProvider.error());
  parsed.providers.emplace("default", *defaultProvider);

  if (!globalDefined) {
    auto global = NewGlobalSelector(*defaultProvider);
    if (!global) return Fail(global.error());
    proxies.insert_or_assign("GLOBAL", std::move(*global));
  }

  if (auto st = validateDialerProxies(proxies); !st) return Fail(st.error());
  SetProxyNameList(std::move(proxyList));
  return parsed;
}

}  // namespace tessik::config
