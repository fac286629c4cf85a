#include "profiles/subscription.h"

#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "core/engine_keys.h"
#include "model/app_log.h"
#include "model/core_messages.h"
#include "profiles/profile_files.h"
#include "ui/app_messages.h"

namespace tessik::app::profiles {

namespace msg = ui::messages;

namespace {

std::string text(std::string_view key) {
  return msg::text(key).toStdString();
}

// The catalogue's message with the technical detail after it ("Profile parse error: text/html").
std::string withDetail(std::string_view key, const std::string& detail) {
  return text(key) + ": " + detail;
}

std::string tooLarge(std::int64_t cap) {
  return withDetail("profileParseErrorDesc", "> " + std::to_string(cap >> 20) + " MiB");
}

std::string stripYamlEnding(std::string name) {
  for (const char* ending : {".yaml", ".yml", ".YAML", ".YML"}) {
    const std::string e = ending;
    if (name.size() > e.size() && name.ends_with(e)) return name.substr(0, name.size() - e.size());
  }
  return name;
}

// The last path part of a name a server sent: it labels a profile, it never names a file.
std::string baseName(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::optional<std::string> labelFromContentDisposition(const std::string& header) {
  const QString h = QString::fromStdString(header);
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  for (const QString& rawPart : h.split(u';')) {
    const QString part = rawPart.trimmed();
    const qsizetype eq = part.indexOf(u'=');
    if (eq < 0) continue;
    const QString name = part.left(eq).trimmed().toLower();
    QString value = part.mid(eq + 1).trimmed();
    if (name == u"filename*") {
      // charset'language'percent-encoded
      const qsizetype q1 = value.indexOf(u'\'');
      const qsizetype q2 = q1 < 0 ? -1 : value.indexOf(u'\'', q1 + 1);
      if (q2 < 0) continue;
      const QString charset = value.left(q1).toLower();
      const QByteArray bytes = QByteArray::fromPercentEncoding(value.mid(q2 + 1).toLatin1());
      extended = charset == u"utf-8" ? QString::fromUtf8(bytes).toStdString()
                                     : QString::fromLatin1(bytes).toStdString();
    } else if (name == u"filename") {
      if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        value = value.mid(1, value.size() - 2);
      plain = value.toStdString();
    }
  }
  std::optional<std::string> chosen = extended ? extended : plain;
  if (!chosen) return std::nullopt;
  std::string label = stripYamlEnding(baseName(*chosen));
  // Control characters have no place in a label.
  std::erase_if(label, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  const QString trimmed = QString::fromStdString(label).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed.toStdString();
}

std::string subscriptionUrlProblem(const std::string& url) {
  const QString t = QString::fromStdString(url).trimmed();
  if (t.isEmpty()) return text("profileUrlNullValidationDesc");
  const QUrl u(t, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || (scheme != u"http" && scheme != u"https") || u.host().isEmpty())
    return text("profileUrlInvalidValidationDesc");
  return {};
}

std::string profileTextProblem(std::string_view body) {
  if (QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())).trimmed().isEmpty())
    return withDetail("profileParseErrorDesc", "0 B");
  if (body.find('\0') != std::string_view::npos)
    return withDetail("profileParseErrorDesc", "application/octet-stream");
  std::string head(body.substr(0, 512));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = head.find_first_not_of(" \t\r\n\xef\xbb\xbf");
  if (first != std::string::npos &&
      (head.compare(first, 9, "<!doctype") == 0 || head.compare(first, 5, "<html") == 0))
    return withDetail("profileParseErrorDesc", "text/html");
  return {};
}

std::string subscriptionUserAgent(const std::optional<std::string>& globalUa,
                                  const std::string& appVersion) {
  if (globalUa && !globalUa->empty()) return *globalUa;
  return defaultSubscriptionUserAgent(appVersion);
}

SubscriptionClient::SubscriptionClient(Options options) : options_(std::move(options)) {
  manager_.setProxy(QNetworkProxy::NoProxy);
}

async::Future<std::expected<SubscriptionFetch, std::string>> SubscriptionClient::fetch(
    std::string url) {
  using Result = std::expected<SubscriptionFetch, std::string>;
  async::Promise<Result> done;
  if (const std::string problem = subscriptionUrlProblem(url); !problem.empty()) {
    done.set(std::unexpected(problem));
    return done.future();
  }
  QNetworkRequest request(QUrl(QString::fromStdString(url).trimmed()));
  request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(options_.userAgent));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  QNetworkReply* reply = manager_.get(request);
  struct Progress {
    QByteArray body;
    std::string abortedFor;
  };
  auto progress = std::make_shared<Progress>();
  const std::int64_t cap = options_.maxBytes;
  auto abortFor = [reply, progress](std::string why) {
    if (progress->abortedFor.empty()) progress->abortedFor = std::move(why);
    reply->abort();
  };
  // A server that keeps sending a byte now and then never trips an idle time-out: the whole
  // answer has one deadline.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, [abortFor, ms = options_.deadlineMs] {
    abortFor(withDetail("requestTimeout", std::to_string(ms / 1000) + " s"));
  });
  deadline->start(static_cast<int>(options_.deadlineMs));
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, abortFor, cap] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > cap) abortFor(tooLarge(cap));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, abortFor, cap] {
    progress->body += reply->readAll();
    if (progress->body.size() > cap) {
      progress->body.clear();
      abortFor(tooLarge(cap));
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, progress, done, cap] {
    reply->deleteLater();
    if (!progress->abortedFor.empty()) {
      done.set(std::unexpected(progress->abortedFor));
      return;
    }
    progress->body += reply->readAll();
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.isValid() ? statusValue.toInt() : 0;
    if (status == 0) {
      done.set(std::unexpected(
          withDetail("networkConnectionFailed", reply->errorString().toStdString())));
      return;
    }
    if (status != 200) {
      done.set(
          std::unexpected(withDetail("networkRequestFailed", "HTTP " + std::to_string(status))));
      return;
    }
    if (progress->body.size() > cap) {
      done.set(std::unexpected(tooLarge(cap)));
      return;
    }
    SubscriptionFetch f;
    f.body = progress->body.toStdString();
    if (reply->hasRawHeader("subscription-userinfo"))
      f.subscriptionUserinfo = reply->rawHeader("subscription-userinfo").toStdString();
    if (reply->hasRawHeader("content-disposition"))
      f.label = labelFromContentDisposition(reply->rawHeader("content-disposition").toStdString());
    done.set(std::move(f));
  });
  return done.future();
}

namespace {

// Runs the shell's update path with the capped client; the label the server sent is kept for
// the caller.
shell::ProfileUpdate updateWith(const ProfileServices& s,
                                std::shared_ptr<std::optional<std::string>> label,
                                std::function<void(const Profile&)> store) {
  SubscriptionClient* client = s.client;
  return {
      s.container, s.paths,
      [client, label](
          std::string url) -> async::Future<std::expected<shell::ProfileDownload, std::string>> {
        async::Promise<std::expected<shell::ProfileDownload, std::string>> done;
        client->fetch(std::move(url))
            .then([done,
                   label](const async::Future<std::expected<SubscriptionFetch, std::string>>& f) {
              if (f.failed()) {
                done.set(std::unexpected(async::errorText(f.error())));
                return;
              }
              const auto& r = f.get();
              if (!r) {
                done.set(std::unexpected(r.error()));
                return;
              }
              if (const std::string why = profileTextProblem(r->body); !why.empty()) {
                done.set(std::unexpected(why));
                return;
              }
              if (label) *label = r->label;
              done.set(shell::ProfileDownload{r->body, r->subscriptionUserinfo});
            });
        return done.future();
      },
      s.validate, std::move(store)};
}

std::string hostLabel(const std::string& url) {
  const QUrl u(QString::fromStdString(url).trimmed());
  return u.host().isEmpty() ? url : u.host().toStdString();
}

}  // namespace

shell::ProfileUpdate profileUpdateOf(const ProfileServices& s) {
  return updateWith(s, nullptr, s.store);
}

async::Future<Profile> addProfileFromUrl(ProfileServices s, std::string url, std::string label) {
  const std::string trimmed = QString::fromStdString(url).trimmed().toStdString();
  if (const std::string why = subscriptionUrlProblem(trimmed); !why.empty())
    throw std::runtime_error(why);
  Profile profile;
  profile.id = s.ids->nextId();
  profile.url = trimmed;
  profile.label = QString::fromStdString(label).trimmed().toStdString();
  profile.autoUpdateDuration = Duration{std::chrono::hours(24)};
  auto sentLabel = std::make_shared<std::optional<std::string>>();
  auto stored = std::make_shared<std::optional<Profile>>();
  auto add = s.add;
  auto update = updateWith(s, sentLabel, [stored, sentLabel, add](const Profile& p) {
    Profile named = p;
    if (named.label.empty()) named.label = sentLabel->value_or(hostLabel(named.url));
    *stored = named;
    add(named);
  });
  co_await shell::updateProfileFromUrl(update, profile);
  co_return stored->value();
}

async::Future<Profile> addProfileFromFile(ProfileServices s, std::string path, std::string label) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error(withDetail("loadingFailed", path));
  if (static_cast<std::int64_t>(size) > kMaxProfileBytes)
    throw std::runtime_error(tooLarge(kMaxProfileBytes));
  std::string body;
  {
    std::ifstream in(path, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) throw std::runtime_error(withDetail("loadingFailed", path));
  }
  if (const std::string why = profileTextProblem(body); !why.empty()) throw std::runtime_error(why);
  Profile profile;
  profile.id = s.ids->nextId();
  profile.label = QString::fromStdString(label).trimmed().toStdString();
  if (profile.label.empty())
    profile.label =
        stripYamlEnding(QFileInfo(QString::fromStdString(path)).fileName().toStdString());
  profile.autoUpdate = false;
  // The shell's update path checks and stores it as it does a download; the file's path only
  // stands in for the URL it asks for, and the profile keeps none.
  profile.url = path;
  auto stored = std::make_shared<std::optional<Profile>>();
  shell::ProfileUpdate update{
      s.container, s.paths,
      [body = std::move(body)](std::string) {
        return async::Future<std::expected<shell::ProfileDownload, std::string>>::ready(
            shell::ProfileDownload{body, std::nullopt});
      },
      s.validate,
      [stored, add = s.add](const Profile& p) {
        Profile local = p;
        local.url.clear();
        local.subscriptionInfo.reset();
        *stored = local;
        add(local);
      }};
  co_await shell::updateProfileFromUrl(update, profile);
  co_return stored->value();
}

async::Future<void> updateProfile(ProfileServices s, Profile profile) {
  co_await shell::updateProfileFromUrl(profileUpdateOf(s), std::move(profile));
}

async::Future<std::optional<Profile>> ensureProfileFile(ProfileServices s, Profile profile) {
  const std::string file = co_await s.paths->profileFilePathById(profile.id);
  if (std::filesystem::exists(file) || profile.url.empty()) co_return std::nullopt;
  auto stored = std::make_shared<std::optional<Profile>>();
  auto store = s.store;
  auto update = updateWith(s, nullptr, [stored, store](const Profile& p) {
    *stored = p;
    store(p);
  });
  co_await shell::updateProfileFromUrl(update, std::move(profile));
  co_return *stored;
}

}  // namespace tessik::app::profiles
