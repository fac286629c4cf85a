// One chat opening after another against the stand-in Chatwoot widget
// (tests/app/support_chat_sites.py), either through the app's chat page or through a bare
// QWebEngineView on the same page; bench/chat_open.sh runs both, in the same run.
//
//   chat_open_bench bare ORIGIN OPENINGS
//   chat_open_app_bench app ORIGIN OPENINGS
//
// The second program is the app's way: the engine not linked, the chat's page in the web
// host's process (tessik_web_host beside the program), started by each first opening and
// ended with the chat.
//
// An opening is timed from the view's construction to the service's "loaded" event: the app's
// page leaving its loading cover (its bridge saw "loaded"), the bare view's page posting it to
// a stand-in for the bridge that only sets the title. The Pss of this process and its web
// engine processes is read before the first opening, with each chat open, and after each
// close once the engine's processes have settled. One line per figure:
//   open_ms N | pss_open_kb N | pss_closed_kb N | pss_before_kb N
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#ifndef TESSIK_CHAT_OPEN_APP
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#endif
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "model/qt_post.h"
#ifdef TESSIK_CHAT_OPEN_APP
#include "account/chat/chat_pages.h"
#include "web/web_display.h"
#else
#include "web/web_engine.h"
#endif

namespace {

using namespace tessik::app;

// The process and every descendant (the web engine's processes), by their parent links.
std::set<int> processTree() {
  std::map<int, std::vector<int>> children;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const int pid = entry.toInt(&number);
    if (!number) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(pid);
  }
  std::set<int> tree;
  std::vector<int> todo{static_cast<int>(::getpid())};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    if (!tree.insert(pid).second) continue;
    for (int child : children[pid]) todo.push_back(child);
  }
  return tree;
}

long pssKb(const std::set<int>& tree) {
  long total = 0;
  for (int pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // The first line names the range; then "Key:  value kB" lines.
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        total += std::atol(line.c_str() + 4);
        break;
      }
    }
  }
  return total;
}

// Each process's share on standard error ("pid kind Pss"; the kind is the engine's --type
// switch, "app" for this process), when CHAT_OPEN_DETAIL is set: what stays after a close.
void printShares(const char* when, const std::set<int>& tree) {
  if (!std::getenv("CHAT_OPEN_DETAIL")) return;
  for (int pid : tree) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg, kind = pid == static_cast<int>(::getpid()) ? "app" : "?";
    while (std::getline(cmdline, arg, '\0'))
      if (arg.rfind("--type=", 0) == 0) kind = arg.substr(7);
    std::fprintf(stderr, "%s: %d %s %ld kB\n", when, pid, kind.c_str(), pssKb({pid}));
  }
}

// With CHAT_OPEN_SMAPS naming a folder, this process's memory map with each mapping's share
// is copied there as <when>.smaps: what grew between two points, by mapping.
void saveMap(const std::string& when) {
  const char* dir = std::getenv("CHAT_OPEN_SMAPS");
  if (!dir) return;
  std::ifstream in("/proc/self/smaps");
  std::ofstream out(std::string(dir) + "/" + when + ".smaps");
  out << in.rdbuf();
}

// Runs the event loop until `done` holds or `timeoutMs` pass.
template <class F>
bool runUntil(F done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// After a close: the event loop runs until the engine's process list has stayed the same for
// a second (the page's renderer gone), bounded.
void settleAfterClose() {
  QElapsedTimer clock;
  clock.start();
  std::set<int> last = processTree();
  QElapsedTimer stable;
  stable.start();
  while (clock.elapsed() < 15000 && stable.elapsed() < 1000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::set<int> now = processTree();
    if (now != last) {
      last = std::move(now);
      stable.restart();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s app|bare ORIGIN OPENINGS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string origin = argv[2];
  const int openings = std::atoi(argv[3]);
#ifdef TESSIK_CHAT_OPEN_APP
  if (mode != "app") return 2;
  web::prepareDisplayForWebPages();
#else
  if (mode != "bare") return 2;
  web::ensureWebEngineReady();
#endif
  QApplication application(argc, argv);
  QTemporaryDir dir;
#ifdef TESSIK_CHAT_OPEN_APP
  Preferences prefs(dir.filePath(QStringLiteral("prefs.json")).toStdString(), eventLoopPost());
  MemoryCredentialStore secrets;
#endif
  QWidget window;
  window.resize(450, 700);
  // What the app has drawn before a chat opens (its account page: text in regular and bold,
  // the glyphs of its icons), so "before" holds the fonts and drawing code any page costs once;
  // CHAT_OPEN_BLANK=1 keeps the window empty, as the first figures of this benchmark were.
  QLabel* surroundings = nullptr;
  if (const char* blank = std::getenv("CHAT_OPEN_BLANK"); !blank || !*blank) {
    surroundings =
        new QLabel(QStringLiteral("<b>Help and support</b><br>Orders<br>Online customer "
                                  "service<br>⚠ ⟳ … Loading<br><i>Invite management</i>"),
                   &window);
    surroundings->setGeometry(0, 0, 450, 700);
  }
  window.show();
  runUntil([] { return false; }, 300);
  if (surroundings) surroundings->hide();

  saveMap("before");
  std::printf("pss_before_kb %ld\n", pssKb(processTree()));
  for (int i = 0; i < openings; ++i) {
    QElapsedTimer clock;
    clock.start();
    bool loaded = false;
#ifdef TESSIK_CHAT_OPEN_APP
    {
      chat::ChatServices s;
      s.preferences = &prefs;
      s.secrets = &secrets;
      s.timers = makeEventLoopTimers();
      s.nowMs = [] { return Int{1'750'000'000'000}; };
      s.webStorageRoot = dir.filePath(QStringLiteral("web"));
      auto* page = new chat::ChatwootChatPage(
          s, origin, "tok", panel::UserInfo{"bench@example.test", 1234, 0}, std::nullopt, &window);
      page->resize(450, 700);
      page->show();
      loaded = runUntil([&] { return !page->loading(); }, 30000) && page->shownView() == 2;
      const qint64 elapsed = clock.elapsed();
      if (!loaded) {
        std::fprintf(stderr, "opening %d: %s\n", i, page->errorText().toStdString().c_str());
        return 1;
      }
      std::printf("open_ms %lld\n", static_cast<long long>(elapsed));
      runUntil([] { return false; }, 300);
      printShares("open", processTree());
      std::printf("pss_open_kb %ld\n", pssKb(processTree()));
      delete page;
    }
#else
    {
      auto* view = new QWebEngineView(&window);
      QWebEngineScript bridge;
      bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
      bridge.setWorldId(QWebEngineScript::MainWorld);
      bridge.setSourceCode(QStringLiteral(
          "window._chatwootBridgeInstalled = true;"
          "window.ReactNativeWebView = {postMessage: function () {"
          "  if (document.title !== 'chat-loaded') document.title = 'chat-loaded'; }};"));
      view->page()->scripts().insert(bridge);
      QObject::connect(view, &QWebEngineView::titleChanged, view,
                       [&loaded](const QString& t) { loaded = loaded || t == "chat-loaded"; });
      view->resize(450, 700);
      view->show();
      view->load(QUrl(QString::fromStdString(origin + "/widget?website_token=tok&locale=en")));
      if (!runUntil([&] { return loaded; }, 30000)) {
        std::fprintf(stderr, "opening %d: the bare view never loaded\n", i);
        return 1;
      }
      std::printf("open_ms %lld\n", static_cast<long long>(clock.elapsed()));
      runUntil([] { return false; }, 300);
      std::printf("pss_open_kb %ld\n", pssKb(processTree()));
      delete view;
    }
#endif
    settleAfterClose();
    const std::set<int> tree = processTree();
    printShares("closed", tree);
    saveMap("closed-" + std::to_string(i));
    std::printf("pss_closed_kb %ld\n", pssKb(tree));
    std::fflush(stdout);
  }
  return 0;
}
