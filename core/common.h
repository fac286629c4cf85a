#pragma once
// What the action handlers share: the process-wide flags and the run-lock, reading a
// configuration file, applying "config.yaml" and patching the running configuration, the
// listeners, the group selections, the external providers and the path checks of the file
// actions.
//
// Blocking work (reading and parsing files, removing directories) runs on the control threads
// (`OffWorker`), never on an engine worker.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/group.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "common/sync/elsewhere.h"
#include "common/sync/mutex.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"
#include "core/action.h"
#include "core/executor.h"
#include "tunnel/tunnel.h"

namespace tessik::core {

// --- process-wide state ---

// Serialises the state-changing actions; see hub.h.
sync::Mutex& RunLock();
// The initialised flag.
bool Initialized();
void SetInitialized(bool on);
// The running flag; read and written under the run-lock.
bool& Running();

// --- control threads ---

namespace detail {
void RunOnControlThread(std::function<void()> job);
}  // namespace detail

// Runs `fn` on a control thread and resumes the calling coroutine on its own executor with the
// result. For file system work and the configuration parse, which may block. See
// sync::RunElsewhere for how to pass `fn` from inside a coroutine.
template <typename F>
auto OffWorker(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  return sync::RunElsewhere(detail::RunOnControlThread, std::forward<F>(fn));
}

// --- memory ---

// Gives free heap pages back to the system (the allocator's trim).
void FreeMemory();

// --- files ---

// The bytes of a configuration file with its protection undone: fails when the path lies
// outside the home directory and SAFE_PATHS (`ErrNotSafePath`), does not exist or cannot be
// read; an empty file gives empty bytes. A link as the last element is not followed.
Result<std::string> readFile(std::string_view path);

// Whether a file action may touch `path`: the path resolved against the home directory lies
// strictly inside the home directory or SAFE_PATHS (never a root itself), and so does the real
// directory it is in (a symbolic link on the way must not lead out; a link as the last element
// is the entry itself). Always true when the check is switched off.
bool IsSafeFilePath(std::string_view path);

// Removes a file, a symbolic link (never its target) or a directory tree. A missing path is
// no failure.
Status RemovePath(const std::string& path);

// --- configuration ---

// The app's version from "initKorvex"; kept, used for nothing.
void SetAppVersion(int64_t version);

// Empty selections and the built-in default test URL (not the current one).
SetupParams DefaultSetupParams();

// Applies "config.yaml" of the home directory with the app's selections and test URL, under
// the run-lock: read, undo the protection, parse, apply in the executor's order, force the
// selections, re-create the listeners while running. A file that is missing, empty, still
// protected or does not parse is answered with its failure and changes nothing of what runs;
// the built-in defaults are applied only when nothing was applied before.
Task<Status> applyConfig(SetupParams params);
// Replaces the running configuration with what `parse` gives (it runs off the workers), under
// the run-lock like the configuration actions, so the two never overlap; the REST controller
// and the inbound listeners stay as they are. A failed parse changes nothing.
Task<Status> reloadConfig(std::function<Result<executor::ConfigPtr>()> parse);
// Patches the running configuration and the live settings; the caller holds the run-lock.
// Before any configuration was applied only the live settings are set: the listener settings
// come with the first configuration, which the app writes with its current values.
Task<Status> updateConfig(const UpdateParams& params);
// Re-creates the inbound listeners from the running configuration while the running flag is
// set; the caller holds the run-lock. The error of a TUN that was asked for and did not start.
Status updateListeners();
// Closes every global inbound listener and the TUN device.
void StopListeners();
// Closes the TUN listener and stores the fake-IP state.
void ShutdownExecutor();

// --- proxies and providers ---

// The proxy and group names in the order of the last parsed document.
std::vector<std::string> ProxyNameList();

// What a proxy without a JSON form gets in a list: no entry (logged), or null.
enum class BrokenEntry { Skip, Null };
// Appends {"<name>":<entry>,...} of the proxies in their order; null pointers are left out.
void AppendProxyTable(std::string& out, const tunnel::NamedProxies& proxies, BrokenEntry broken);

// The proxy's group as one whose choice can be set, or null (a plain proxy, a relay).
std::shared_ptr<outboundgroup::SelectAble> AsSelectable(const constant::ProxyPtr& proxy);
// Forces the selections on the selectable groups among all proxies; others are ignored.
void patchSelectGroup(const std::map<std::string, std::string>& selected);

using ProviderTable = std::map<std::string, std::shared_ptr<constant::provider::Provider>>;
// The proxy providers and then the rule providers of the tunnel (a rule provider replaces a
// proxy provider of the same name), without the Compatible ones.
ProviderTable getExternalProvidersRaw();
// "not external provider" for a kind without a file, a count and an update time.
Result<ExternalProvider> toExternalProvider(const constant::provider::Provider& provider);
// Hands the content to the provider's fetcher as freshly received.
Task<Status> sideUpdateExternalProvider(std::shared_ptr<constant::provider::Provider> provider,
                                        std::string content);

// --- geo data ---

// "ASN", "MMDB", "GEOIP", "GEOSITE": downloads that database to `path` (checked by the
// caller); any other type fails naming it.
Task<Status> UpdateGeoDatabase(const std::string& geoType, const std::string& path);
// The first country code of the address, or the empty text.
std::string CountryCode(const std::string& ip);

// --- hooks ---

// Called by every latency test with (test URL, proxy name, delay in ms; 0 when it failed).
using DelayHook = adapter::DelayHook;
void SetDelayHook(DelayHook hook);
void SetProviderLoadedHook(std::function<void(const std::string& name)> hook);

}  // namespace tessik::core
