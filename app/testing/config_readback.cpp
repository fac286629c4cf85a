#include "testing/config_readback.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>

#include "tessik/config_protection.h"

namespace tessik::app::testing {
namespace {

std::string hex(const char* text) {
  return QByteArray(text).toHex().toStdString();
}

}  // namespace

// Runs a program with stdin; its standard output. Fails the test on a non-zero exit.
std::string runTool(const QString& program, const QStringList& args, const std::string& input) {
  QProcess p;
  p.start(program, args);
  EXPECT_TRUE(p.waitForStarted()) << program.toStdString() << " did not start";
  p.write(QByteArray::fromStdString(input));
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString() << " did not finish";
  const std::string out = p.readAllStandardOutput().toStdString();
  EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": "
                             << p.readAllStandardError().toStdString() << " (" << input.size()
                             << " bytes in, " << out.size() << " out; input begins \""
                             << input.substr(0, 24) << "\")";
  return out;
}

// Base64 -> AES-128-CBC decrypt -> Base64, done by openssl and coreutils only.
std::string decryptWithOpenssl(const std::string& stored) {
  const std::string cipher = runTool("base64", {"-d"}, stored);
  const std::string inner = runTool(
      "openssl",
      {"enc", "-d", "-aes-128-cbc", "-K", QString::fromStdString(hex(config_protection::kKey)),
       "-iv", QString::fromStdString(hex(config_protection::kIv))},
      cipher);
  return runTool("base64", {"-d"}, inner);
}

// python3's YAML reader turns the text into compact JSON with sorted keys.
std::string yamlAsJson(const std::string& yaml) {
  return runTool("/usr/bin/python3",
                 {"-c",
                  "import sys,yaml,json; d=yaml.safe_load(sys.stdin.read()); "
                  "print(json.dumps(d, ensure_ascii=False, sort_keys=True, separators=(',',':')))"},
                 yaml);
}
std::string sortedJson(const Json& j) {
  return runTool("/usr/bin/python3",
                 {"-c",
                  "import sys,json; print(json.dumps(json.loads(sys.stdin.read()), "
                  "ensure_ascii=False, sort_keys=True, separators=(',',':')))"},
                 dumpJson(j));
}

}  // namespace tessik::app::testing
