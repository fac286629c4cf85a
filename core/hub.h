#pragma once
// The action handlers and the engine hooks that push messages to the app.
//
// Each handler runs in its own task with the action's data and its result record (id and
// method already set) and answers through `success` (or `error` for "getConfig"). A handler
// whose work is a separate task starts it and returns; the answer follows from there.
//
// Process-wide state shared by the handlers (made at start, never freed):
//  - the run-lock (an awaitable mutex, not re-entrant) serialises the state-changing actions
//    and the queries that read what they change; "changeProxy" takes it in its action's task
//    and releases it at the end of the task it starts;
//  - the initialised flag (atomic): set by "initKorvex", cleared by "shutdown";
//  - the running flag and the external-provider table, under the run-lock;
//  - the latency-test runner (at most 50 tests at once) and the log subscription.

#include "common/runtime.h"
#include "common/utils/value.h"
#include "core/action.h"

namespace tessik::core {

// Installs the delay, connection and provider-loaded hooks; called once before the channel
// opens. A hook that fires while no connection is set sends nothing.
void installHooks();

// Lifecycle and configuration.
Task<void> handleInitKorvex(utils::Value data, ActionResult result);
Task<void> handleGetIsInit(utils::Value data, ActionResult result);
// The answers of the polled actions that never wait for anything; the read loop gives them in
// place, on its own thread.
void answerIsInit(const utils::Value& data, ActionResult& result);
void answerTraffic(const utils::Value& data, ActionResult& result);
void answerTotalTraffic(const utils::Value& data, ActionResult& result);
Task<void> handleForceGC(utils::Value data, ActionResult result);
Task<void> handleShutdown(utils::Value data, ActionResult result);
Task<void> handleValidateConfig(utils::Value data, ActionResult result);
Task<void> handleGetConfig(utils::Value data, ActionResult result);
Task<void> handleSetupConfig(utils::Value data, ActionResult result);
Task<void> handleUpdateConfig(utils::Value data, ActionResult result);
Task<void> handleStartListener(utils::Value data, ActionResult result);
Task<void> handleStopListener(utils::Value data, ActionResult result);
Task<void> handleDelFile(utils::Value data, ActionResult result);
// Log forwarding and the deliberate crash.
Task<void> handleStartLog(utils::Value data, ActionResult result);
Task<void> handleStopLog(utils::Value data, ActionResult result);
Task<void> handleCrash(utils::Value data, ActionResult result);
// Queries and control.
Task<void> handleGetProxies(utils::Value data, ActionResult result);
Task<void> handleChangeProxy(utils::Value data, ActionResult result);
Task<void> handleAsyncTestDelay(utils::Value data, ActionResult result);
Task<void> handleGetTraffic(utils::Value data, ActionResult result);
Task<void> handleGetTotalTraffic(utils::Value data, ActionResult result);
Task<void> handleResetTraffic(utils::Value data, ActionResult result);
Task<void> handleGetConnections(utils::Value data, ActionResult result);
Task<void> handleCloseConnections(utils::Value data, ActionResult result);
Task<void> handleCloseConnection(utils::Value data, ActionResult result);
Task<void> handleResetConnections(utils::Value data, ActionResult result);
Task<void> handleGetExternalProviders(utils::Value data, ActionResult result);
Task<void> handleGetExternalProvider(utils::Value data, ActionResult result);
Task<void> handleUpdateExternalProvider(utils::Value data, ActionResult result);
Task<void> handleSideLoadExternalProvider(utils::Value data, ActionResult result);
Task<void> handleUpdateGeoData(utils::Value data, ActionResult result);
Task<void> handleGetCountryCode(utils::Value data, ActionResult result);
Task<void> handleGetMemory(utils::Value data, ActionResult result);

}  // namespace tessik::core
