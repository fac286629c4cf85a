// The app model's figures against independent peers in the same run: the database queries and
// the profile batch against Debian's sqlite3 shell running the same SQL, the settings document
// against python3's json module, and the delivery time of a watched query.
// Prints figures; never fails on them.
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "model/app_database.h"
#include "model/bounded_list.h"
#include "model/core_messages.h"
#include "model/qt_post.h"
#include "model/settings.h"

using namespace tessik::app;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The sum of the shell's "Run Time: real" figures of a script.
double shellSeconds(const std::string& db, const std::string& scriptPath) {
  const std::string out = run("sqlite3 -batch " + db + " < " + scriptPath + " 2>&1");
  double total = 0;
  std::regex re("Run Time: real ([0-9.]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it) {
    total += std::stod((*it)[1]);
  }
  return total;
}

Profile makeProfile(Int id) {
  Profile p;
  p.id = id;
  p.label = "Profile " + std::to_string(id);
  p.url = "https://sub.example.test/api/v1/client/subscribe?token=" + std::to_string(id);
  p.currentGroupName = "Auto";
  p.lastUpdateDate = DateTime::fromSeconds(1714552200 + id);
  p.autoUpdateDuration = std::chrono::hours(24);
  p.subscriptionInfo = SubscriptionInfo{id, id * 2, 107374182400, 1767225600};
  for (int g = 0; g < 8; ++g) {
    p.selectedMap.insertOrAssign("Group " + std::to_string(g), "Node " + std::to_string(id % 50));
  }
  p.unfoldSet = {"Group 0", "Group 3"};
  return p;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void figure(const char* name, double ours, double peer, const char* peerName) {
  std::printf("%-44s ours %9.3f ms  %s %9.3f ms  ratio %.2fx\n", name, ours * 1e3, peerName,
              peer * 1e3, peer > 0 ? ours / peer : 0.0);
}

// A pushed connection as the core describes it: a UUID, a host and the remote address in
// strings long enough to live on the heap.
TrackerInfo makeRequest(int i) {
  TrackerInfo t;
  t.id = "3f2a9c1e-7d4b-4e8a-9f1c-" + std::to_string(100000000000LL + i);
  t.metadata.network = "tcp";
  t.metadata.sourceIP = "127.0.0.1";
  t.metadata.destinationIP = "2001:db8::1";
  t.metadata.host = "origin-" + std::to_string(i % 50) + ".bench.example.test";
  t.metadata.remoteDestination = "[2001:db8::1]:443";
  t.chains = {"Node " + std::to_string(i % 50), "PROXY"};
  t.rule = "Match";
  return t;
}

// The requests list as the app feeds it: a copy with 100 more connections per flush, capped at
// 1,000; against a plain std::deque copied the same way. Seconds for n connections.
template <class List, class Add>
double requestsFeed(const std::vector<TrackerInfo>& pushed, List empty, Add add,
                    std::size_t& sink) {
  List list = empty;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < pushed.size(); i += 100) {
    List next = list;
    for (std::size_t k = i; k < i + 100 && k < pushed.size(); ++k) add(next, pushed[k]);
    list = std::move(next);
    sink += list.size();
  }
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto dir =
      std::filesystem::temp_directory_path() / ("tessik-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string dbPath = (dir / "database.sqlite").string();
  const int rounds = 20;

  AppDatabase db(dbPath, eventLoopPost());
  std::vector<Profile> profiles;
  for (Int i = 0; i < 1000; ++i) profiles.push_back(makeProfile(9007199254740993 + i));
  // 10,000 rules; 20,000 links: 5,000 global, 10,000 added to profiles, 5,000 disabled.
  auto fixture = db.runBatchSync([&](Batch& b) {
    putProfilesBatch(b, profiles);
    for (Int r = 0; r < 10000; ++r) {
      b.upsert(ruleToRow(
          Rule{r, "DOMAIN-SUFFIX,host" + std::to_string(r) + ".example.test,DIRECT", {}}));
    }
    char order[16];
    for (Int r = 0; r < 5000; ++r) {
      std::snprintf(order, sizeof order, "o%06lld", static_cast<long long>(r));
      b.upsert(profileRuleLinkToRow({std::nullopt, r, std::nullopt, std::string(order)}));
      b.upsert(profileRuleLinkToRow({profiles[r % 1000].id, r, RuleScene::disabled, {}}));
    }
    for (Int r = 5000; r < 10000; ++r) {
      std::snprintf(order, sizeof order, "a%06lld", static_cast<long long>(r));
      b.upsert(
          profileRuleLinkToRow({profiles[r % 1000].id, r, RuleScene::added, std::string(order)}));
      b.upsert(profileRuleLinkToRow(
          {profiles[(r + 1) % 1000].id, r, RuleScene::added, std::string(order)}));
    }
  });
  if (!fixture) {
    std::fprintf(stderr, "fixture: %s\n", fixture.error().message.c_str());
    return 1;
  }
  const Int p = profiles[7].id;

  // Queries into records, run on the database worker.
  auto timeQuery = [&](auto query) {
    return db
        .runSync<double>([&](DbSession& s) {
          query(s);  // warm
          auto start = Clock::now();
          for (int i = 0; i < rounds; ++i) query(s);
          return secondsSince(start) / rounds;
        })
        .value_or(-1);
  };
  const double oursProfiles = timeQuery([](DbSession& s) { return selectAllProfiles(s).size(); });
  const double oursEffective = timeQuery([&](DbSession& s) { return rulesOfProfile(s, p).size(); });
  const double oursGlobal = timeQuery([](DbSession& s) { return selectGlobalRules(s).size(); });

  const std::string profilesSql =
      "SELECT \"id\", \"label\", \"current_group_name\", \"url\", \"last_update_date\", "
      "\"overwrite_type\", \"script_id\", \"auto_update_duration_millis\", \"subscription_info\", "
      "\"auto_update\", \"selected_map\", \"unfold_set\", \"order\" FROM \"profiles\" ORDER BY "
      "\"order\" ASC NULLS LAST, \"id\" ASC;";
  const std::string effectiveSql =
      "SELECT rules.id, rules.value, profile_rule_mapping.\"order\" FROM rules INNER JOIN "
      "profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id WHERE "
      "(profile_rule_mapping.profile_id IS NULL OR (profile_rule_mapping.profile_id = " +
      std::to_string(p) +
      " AND profile_rule_mapping.scene IS NOT NULL AND profile_rule_mapping.scene = 'added')) AND "
      "profile_rule_mapping.rule_id NOT IN (SELECT rule_id FROM profile_rule_mapping WHERE "
      "profile_id = " +
      std::to_string(p) +
      " AND scene IS NOT NULL AND scene = 'disabled') ORDER BY CASE "
      "(profile_rule_mapping.profile_id IS NULL) WHEN 1 THEN 1 ELSE 0 END DESC, "
      "profile_rule_mapping.\"order\" DESC;";
  const std::string globalSql =
      "SELECT rules.id, rules.value, profile_rule_mapping.\"order\" FROM rules INNER JOIN "
      "profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id WHERE "
      "profile_rule_mapping.profile_id IS NULL ORDER BY profile_rule_mapping.\"order\" DESC, "
      "profile_rule_mapping.id DESC;";
  auto shellQuery = [&](const std::string& sql) {
    std::string script = ".output /dev/null\n" + sql + "\n.timer on\n";
    for (int i = 0; i < rounds; ++i) script += sql + "\n";
    const std::string path = (dir / "query.sql").string();
    writeFile(path, script);
    return shellSeconds(dbPath, path) / rounds;
  };
  figure("1,000 profiles into records", oursProfiles, shellQuery(profilesSql), "sqlite3");
  figure("effective rules (10,000 rules, 20,000 links)", oursEffective, shellQuery(effectiveSql),
         "sqlite3");
  figure("global rules", oursGlobal, shellQuery(globalSql), "sqlite3");

  // putProfiles of 1,000 (every row an upsert), against the shell's same upserts in one
  // transaction.
  std::reverse(profiles.begin(), profiles.end());
  double oursPut = 1e9;
  for (int i = 0; i < 5; ++i) {
    std::reverse(profiles.begin(), profiles.end());
    auto start = Clock::now();
    auto r = db.runBatchSync([&](Batch& b) { putProfilesBatch(b, profiles); });
    oursPut = std::min(oursPut, secondsSince(start));
    if (!r) std::fprintf(stderr, "put: %s\n", r.error().message.c_str());
  }
  std::string upserts = "BEGIN IMMEDIATE;\n";
  std::string ids;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Profile& pr = profiles[i];
    auto q = [](const std::string& s) { return "'" + s + "'"; };
    upserts +=
        "INSERT INTO \"profiles\" (\"id\", \"label\", \"current_group_name\", \"url\", "
        "\"last_update_date\", \"overwrite_type\", \"script_id\", "
        "\"auto_update_duration_millis\", \"subscription_info\", \"auto_update\", "
        "\"selected_map\", \"unfold_set\", \"order\") VALUES (" +
        std::to_string(pr.id) + ", " + q(pr.label) + ", " + q(*pr.currentGroupName) + ", " +
        q(pr.url) + ", " + std::to_string(pr.lastUpdateDate->seconds()) +
        ", 'standard', NULL, 86400000, " + q(dumpJson(toJson(*pr.subscriptionInfo))) + ", 1, " +
        q(dumpJson(writeValue(pr.selectedMap))) + ", " + q(dumpJson(writeValue(pr.unfoldSet))) +
        ", " + std::to_string(i) +
        ") ON CONFLICT(\"id\") DO UPDATE SET \"label\" = excluded.\"label\", "
        "\"current_group_name\" = excluded.\"current_group_name\", \"url\" = "
        "excluded.\"url\", \"last_update_date\" = excluded.\"last_update_date\", "
        "\"overwrite_type\" = excluded.\"overwrite_type\", \"script_id\" = "
        "excluded.\"script_id\", \"auto_update_duration_millis\" = "
        "excluded.\"auto_update_duration_millis\", \"subscription_info\" = "
        "excluded.\"subscription_info\", \"auto_update\" = excluded.\"auto_update\", "
        "\"selected_map\" = excluded.\"selected_map\", \"unfold_set\" = "
        "excluded.\"unfold_set\", \"order\" = excluded.\"order\";\n";
    ids += (ids.empty() ? "" : ",") + std::to_string(pr.id);
  }
  upserts += "DELETE FROM \"profiles\" WHERE \"id\" NOT IN (SELECT value FROM json_each('[" + ids +
             "]'));\nCOMMIT;\n";
  const std::string putPath = (dir / "put.sql").string();
  writeFile(putPath, "PRAGMA foreign_keys=ON;\nPRAGMA synchronous=FULL;\n.timer on\n" + upserts);
  double shellPut = 1e9;
  for (int i = 0; i < 5; ++i) shellPut = std::min(shellPut, shellSeconds(dbPath, putPath));
  figure("putProfiles of 1,000", oursPut, shellPut, "sqlite3");

  // The settings document: read and written back, against python3's json.
  const std::string full = [] {
    Config c;
    c.currentProfileId = 9007199254740993;
    c.davProps = DAVProps{"https://dav.example.test/", "user", "", "backup.zip"};
    for (int i = 0; i < 10; ++i) {
      c.patchKorvexConfig.hosts.insertOrAssign("host" + std::to_string(i) + ".lan",
                                               "192.168.1." + std::to_string(i));
      c.patchKorvexConfig.rule.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".test,DIRECT");
    }
    ProxyGroup g;
    g.name = "Auto";
    g.type = GroupType::URLTest;
    g.proxies = std::vector<std::string>{"a", "b", "c"};
    c.patchKorvexConfig.proxyGroups = {g, g};
    return configText(c);
  }();
  const int docRounds = 2000;
  std::size_t sink = 0;
  auto start = Clock::now();
  for (int i = 0; i < docRounds; ++i) {
    const Json doc = Json::parse(full);
    sink += configText(Config::load(&doc)).size();
  }
  const double oursDoc = secondsSince(start) / docRounds;
  const std::string docPath = (dir / "config.json").string();
  writeFile(docPath, full);
  const std::string py = run(
      "python3 -c 'import json,sys,time\n"
      "s=open(sys.argv[1],encoding=\"utf-8\").read()\n"
      "n=" +
      std::to_string(docRounds) +
      "\n"
      "t=time.perf_counter()\n"
      "for _ in range(n): json.dumps(json.loads(s),separators=(\",\",\":\"),ensure_ascii=False)\n"
      "print((time.perf_counter()-t)/n)' " +
      docPath);
  figure("Config.load + write of a full document", oursDoc, py.empty() ? 0 : std::stod(py),
         "python3");

  // Watched query: from the query's start after a commit to the delivery on the event loop.
  std::vector<double> latencies;
  Clock::time_point queried;
  int batches = 0;
  const int wanted = 300;
  auto watch = db.watch<std::size_t>(
      {std::string(kScriptsTable)},
      [&](DbSession& s) {
        queried = Clock::now();
        return selectAllScripts(s).size();
      },
      [&](DbResult<std::size_t>) {
        latencies.push_back(secondsSince(queried));
        if (batches++ >= wanted) {
          app.quit();
          return;
        }
        db.runBatch(
            [n = batches](Batch& b) {
              b.upsert(scriptToRow(Script{n, "s", DateTime::now()}));
            },
            {});
      });
  QTimer::singleShot(60000, &app, &QCoreApplication::quit);
  app.exec();
  latencies.erase(latencies.begin());  // the first result is not a commit's
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf("%-44s median %.3f ms  p99 %.3f ms  (%zu commits)\n",
                "watched query, commit to delivery", latencies[latencies.size() / 2] * 1e3,
                latencies[latencies.size() * 99 / 100] * 1e3, latencies.size());
  }
  watch.cancel();
  db.close();
  {
    std::vector<TrackerInfo> pushed;
    for (int i = 0; i < 20000; ++i) pushed.push_back(makeRequest(i));
    std::vector<double> shared, copied;
    for (int r = 0; r < 5; ++r) {
      shared.push_back(requestsFeed(
          pushed, BoundedList<TrackerInfo>(1000), [](auto& l, const TrackerInfo& t) { l.add(t); },
          sink));
      copied.push_back(requestsFeed(
          pushed, std::deque<TrackerInfo>(),
          [](auto& l, const TrackerInfo& t) {
            l.push_back(t);
            if (l.size() > 1000) l.pop_front();
          },
          sink));
    }
    std::sort(shared.begin(), shared.end());
    std::sort(copied.begin(), copied.end());
    figure("requests feed, 20,000 pushed connections", shared[2], copied[2], "deque copy");
  }
  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
