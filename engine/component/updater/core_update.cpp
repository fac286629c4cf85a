#include "component/updater/core_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/utils/hex.h"
#include "common/utils/json.h"
#include "component/ca/ca.h"
#include "component/updater/archive.h"
#include "component/updater/download.h"
#include "constant/version.h"
#include "log/log.h"
#include "tessik/release_updates.h"

namespace tessik::updater {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxPackageSize = 33554432;  // 32 MiB: a package this large is refused
constexpr auto kVersionTimeout = std::chrono::seconds(5);

struct Channel {
  const char* versionPath;
  const char* basePath;
};

Channel ChannelPaths(const std::string& name) {
  if (name == "alpha") {
    return {"/Drovia/velmora/releases/download/Prerelease-Alpha/version.txt",
            "/Drovia/velmora/releases/download/Prerelease-Alpha/"};
  }
  return {"/Drovia/velmora/releases/latest/download/version.txt",
          "/Drovia/velmora/releases/latest/download/"};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = utils::HexDigitValue(hex[i]), lo = utils::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  return ca::CalculateFingerprint(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool VerifyEd25519(std::span<const uint8_t> key, std::string_view message,
                   std::string_view signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const uint8_t*>(signature.data()), signature.size(),
                       reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The digest file's text: the package's SHA-256 in hexadecimal, optionally followed by
// white space and a name (as sha256sum writes it).
std::string DigestOf(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return Lower(text.substr(0, end));
}

Error Wrapf(std::string_view context, const Error& cause) {
  return Error::New(fmt::format("{}: {}", context, cause.Text()));
}

Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  const char* p = bytes.data();
  size_t left = bytes.size();
  Status st;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Errorf("write {}: {}", path, std::strerror(errno)));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && st) st = Fail(Errorf("close {}: {}", path, std::strerror(errno)));
  if (st && ::chmod(path.c_str(), mode) != 0) {
    st = Fail(Errorf("chmod {}: {}", path, std::strerror(errno)));
  }
  return st;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read {}", path));
  return bytes;
}

// The executable inside the package: its first entry, which must be a file.
Status Unpack(const std::string& package, const std::string& updateDir, mode_t mode,
              std::string& unpacked) {
  log::Infoln("updater: unpacking package");
  auto fail = [](const Error& e) { return Fail(Wrapf(".zip unpack failed", e)); };
  auto bytes = ReadWhole(package);
  if (!bytes) return fail(bytes.error());
  if (DetectArchive(*bytes) != ArchiveKind::Zip)
    return fail(Error::New("zip: not a valid zip file"));
  bool seen = false;
  Status st = ForEachEntry(
      *bytes, ArchiveKind::Zip, [&](const ArchiveEntry& entry, const ChunkReader& data) -> Status {
        if (seen) return {};
        seen = true;
        if (entry.type == ArchiveEntry::Type::Directory) {
          return Fail("the target file is a directory");
        }
        if (entry.type != ArchiveEntry::Type::File) {
          return Fail("the first entry is not a regular file");
        }
        const std::string base = fs::path(entry.name).filename().string();
        if (!IsLocalPath(base)) {
          return Fail(Errorf("invalid file path: {}", entry.name));
        }
        std::string content;
        for (;;) {
          auto chunk = data();
          if (!chunk) return Fail(chunk.error());
          if (chunk->empty()) break;
          if (content.size() + chunk->size() > static_cast<size_t>(kMaxPackageSize) * 4) {
            return Fail("the executable unpacks too large");
          }
          content.append(*chunk);
        }
        unpacked = (fs::path(updateDir) / base).string();
        return WriteFile(unpacked, content, mode);
      });
  if (!st) return fail(st.error());
  if (!seen) return fail(Error::New("no files in the zip archive"));
  return {};
}

// Copies the running executable into the backup directory (replacing an earlier backup of
// that name); the running executable stays where it is.
Status Backup(const std::string& exePath, const std::string& backupDir) {
  const std::string backupPath = (fs::path(backupDir) / fs::path(exePath).filename()).string();
  log::Infoln("updater: backing up current ExecFile:{} to {}", exePath, backupPath);
  ::mkdir(backupDir.c_str(), 0755);
  auto bytes = ReadWhole(exePath);
  if (!bytes) return Fail(bytes.error());
  struct stat st {};
  if (::stat(exePath.c_str(), &st) != 0)
    return Fail(Errorf("stat {}: {}", exePath, std::strerror(errno)));
  const std::string temp = backupPath + ".tmp";
  if (auto written = WriteFile(temp, *bytes, st.st_mode & 07777); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), backupPath.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Errorf("rename {} {}: {}", temp, backupPath, std::strerror(err)));
  }
  return {};
}

// Writes the new executable beside the running one and renames it over it.
Status Replace(const std::string& source, const std::string& exePath, mode_t mode) {
  auto bytes = ReadWhole(source);
  if (!bytes) return Fail(bytes.error());
  const std::string temp = exePath + ".ovrel-new";
  if (auto written = WriteFile(temp, *bytes, mode); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), exePath.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Errorf("rename {} {}: {}", temp, exePath, std::strerror(err)));
  }
  log::Infoln("updater: copy: {} to {}", source, exePath);
  return {};
}

}  // namespace

std::string ChooseChannel(std::string_view channel, std::string_view runningVersion) {
  const std::string lower = Lower(channel);
  if (lower == "alpha" || lower == "release") return lower;
  return runningVersion.starts_with("alpha") ? "alpha" : "release";
}

CoreUpdaterSettings BuildCoreUpdaterSettings() {
  CoreUpdaterSettings settings;
  settings.releaseHost = release_updates::kHost;
  settings.releaseKey = release_updates::kPublicKey;
  settings.version = std::string(constant::EngineVersion);
  return settings;
}

CoreUpdater::CoreUpdater(CoreUpdaterSettings settings) : settings_(std::move(settings)) {}

CoreUpdater& DefaultCoreUpdater() {
  static auto* updater = new CoreUpdater(BuildCoreUpdaterSettings());
  return *updater;
}

Task<Status> CoreUpdater::Update(std::string currentExePath, std::string channel, bool force) {
  auto mutex = mutex_;
  auto guard = co_await mutex->Lock();
  co_return co_await update(currentExePath, channel, force);
}

Task<Status> CoreUpdater::update(const std::string& exePath, const std::string& channelText,
                                 bool force) {
  std::error_code ec;
  if (!fs::exists(exePath, ec)) {
    co_return Fail(Errorf("check currentExePath {}: {}", utils::QuoteJSON(exePath),
                          ec ? ec.message() : std::strerror(ENOENT)));
  }
  // Without both settings nothing could be checked: refuse before downloading anything.
  if (settings_.releaseHost.empty()) {
    co_return Fail(
        "core update is not configured: the build has no release host (TESSIK_RELEASE_HOST)");
  }
  auto key = FromHex(settings_.releaseKey);
  if (settings_.releaseKey.empty() || !key || key->size() != 32) {
    co_return Fail(
        "core update is not configured: the build has no release key (TESSIK_RELEASE_KEY)");
  }

  // Only the certificates built into the program (or the ones given for tests) vouch for the
  // host.
  auto trusted = std::make_shared<std::string>(settings_.trustedCAs);
  std::shared_ptr<ca::TrustStore> store(new ca::TrustStore({*trusted, false, true}),
                                        [trusted](ca::TrustStore* s) { delete s; });
  ca::Option caOption;
  caOption.ZeroTrust = true;
  auto options = [&] {
    return std::vector<http::Option>{http::WithCAOption(caOption), http::WithTrustStore(store)};
  };

  const std::string channel = ChooseChannel(channelText, settings_.version);
  const Channel paths = ChannelPaths(channel);
  auto versionBody = co_await downloadForBytes(settings_.releaseHost + paths.versionPath,
                                               kVersionTimeout, 4096, options());
  if (!versionBody) co_return Fail(Wrapf("get latest version", versionBody.error()));
  std::string latest = std::move(*versionBody);
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();
  log::Infoln("current version {}, latest version {}", settings_.version, latest);
  if (latest == settings_.version && !force) {
    co_return Fail(Errorf("update error: already using latest version {}", settings_.version));
  }

  auto outcome = [](Status st) {
    if (st) {
      log::Infoln("updater: finished");
    } else {
      log::Errorln("updater: failed: {}", st.error().Text());
    }
    return st;
  };
  if (latest.empty() || latest.find_first_of("/\\") != std::string::npos ||
      latest.find("..") != std::string::npos || latest.find('\0') != std::string::npos) {
    co_return outcome(Fail(Errorf("invalid version text: {}", utils::QuoteJSON(latest))));
  }
  const std::string base =
      fmt::format("velmora-{}-{}-{}", settings_.os, settings_.arch, settings_.level);
  const std::string packageName = base + "-" + latest + ".zip";
  const std::string packageUrl = settings_.releaseHost + paths.basePath + packageName;
  const std::string exeName = base;
  log::Infoln("updater: updating using url: {}", packageUrl);
  log::Infoln("updateExeName: {}", exeName);

  const fs::path workDir = fs::path(exePath).parent_path();
  const std::string updateDir = (workDir / "ovrel-update").string();
  const std::string backupDir = (workDir / "ovrel-backup").string();
  const std::string packagePath = (fs::path(updateDir) / packageName).string();

  // download
  auto package =
      co_await downloadForBytes(packageUrl, kDownloadTimeout, kMaxPackageSize - 1, options());
  if (!package) {
    Error cause = package.error();
    if (cause.Text().starts_with("response body exceeds size-limit")) {
      cause = Errorf("attempted to read more than {} bytes", kMaxPackageSize);
    } else {
      cause = Wrapf("http request failed", cause);
    }
    co_return outcome(Fail(Wrapf("downloading", cause)));
  }
  log::Debugln("updateDir {}", updateDir);
  if (::mkdir(updateDir.c_str(), 0755) != 0) {
    const int err = errno;
    fs::remove_all(updateDir, ec);
    co_return outcome(Fail(
        Wrapf("downloading", Errorf("mkdir error: mkdir {}: {}", updateDir, std::strerror(err)))));
  }
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } removeUpdateDir{updateDir};
  log::Debugln("updater: saving package to file {}", packagePath);
  if (auto saved = WriteFile(packagePath, *package, 0755); !saved) {
    co_return outcome(Fail(Wrapf("downloading", saved.error())));
  }
  log::Debugln("updater: downloaded package to file {}", packagePath);

  // verify: the signed digest published beside the package
  auto digestFile =
      co_await downloadForBytes(packageUrl + ".sha256", kVersionTimeout, 4096, options());
  if (!digestFile) co_return outcome(Fail(Wrapf("verifying", digestFile.error())));
  auto signature =
      co_await downloadForBytes(packageUrl + ".sha256.sig", kVersionTimeout, 4096, options());
  if (!signature) co_return outcome(Fail(Wrapf("verifying", signature.error())));
  if (!VerifyEd25519(*key, *digestFile, *signature)) {
    co_return outcome(Fail("verifying: the digest file is not signed by the release key"));
  }
  if (DigestOf(*digestFile) != Sha256Hex(*package)) {
    co_return outcome(Fail("verifying: the package does not match its signed digest"));
  }

  struct stat st {};
  if (::stat(exePath.c_str(), &st) != 0) {
    co_return outcome(Fail(Errorf("stat {}: {}", exePath, std::strerror(errno))));
  }
  const mode_t mode = st.st_mode & 0777;
  const std::string newExe = (fs::path(updateDir) / exeName).string();
  auto job = [packagePath, updateDir, mode, exePath, backupDir, newExe]() -> Status {
    std::string unpacked;
    if (auto st = Unpack(packagePath, updateDir, mode, unpacked); !st) {
      return Fail(Wrapf("unpacking", st.error()));
    }
    if (auto st = Backup(exePath, backupDir); !st) return Fail(Wrapf("backuping", st.error()));
    // The package's first entry must be the executable of this build's name.
    if (auto st = Replace(newExe, exePath, mode); !st) return Fail(Wrapf("replacing", st.error()));
    return {};
  };
  co_return outcome(co_await OnOwnThread(std::move(job)));
}

}  // namespace tessik::updater
