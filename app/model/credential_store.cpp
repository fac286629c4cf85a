#include "model/credential_store.h"

#include <qt6keychain/keychain.h>

namespace tessik::app {
namespace {

constexpr const char* kUnavailable = "the credential store is not available";

class SystemCredentialStore : public CredentialStore {
 public:
  explicit SystemCredentialStore(std::string service) : service_(QString::fromStdString(service)) {}

  void read(const std::string& key, std::function<void(ReadResult)> done) override {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      auto* readJob = static_cast<QKeychain::ReadPasswordJob*>(j);
      if (j->error() == QKeychain::NoError) {
        done(readJob->textData().toStdString());
      } else if (j->error() == QKeychain::EntryNotFound) {
        done(std::optional<std::string>());
      } else {
        done(std::unexpected(j->errorString().toStdString()));
      }
    });
    job->start();
  }

  void write(const std::string& key, const std::string& secret,
             std::function<void(WriteResult)> done) override {
    auto* job = new QKeychain::WritePasswordJob(service_);
    prepare(job, key);
    job->setTextData(QString::fromStdString(secret));
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      if (j->error() == QKeychain::NoError) {
        done({});
      } else {
        done(std::unexpected(j->errorString().toStdString()));
      }
    });
    job->start();
  }

  void remove(const std::string& key, std::function<void(WriteResult)> done) override {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      if (j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound) {
        done({});
      } else {
        done(std::unexpected(j->errorString().toStdString()));
      }
    });
    job->start();
  }

 private:
  void prepare(QKeychain::Job* job, const std::string& key) const {
    job->setKey(QString::fromStdString(key));
    job->setAutoDelete(true);
    // Never fall back to a plain settings file when no protected store is there.
    job->setInsecureFallback(false);
  }

  QString service_;
};

}  // namespace

std::unique_ptr<CredentialStore> makeSystemCredentialStore(std::string service) {
  return std::make_unique<SystemCredentialStore>(std::move(service));
}

void MemoryCredentialStore::read(const std::string& key, std::function<void(ReadResult)> done) {
  if (!available_) return done(std::unexpected(std::string(kUnavailable)));
  auto it = entries_.find(key);
  done(it == entries_.end() ? std::optional<std::string>() : std::optional(it->second));
}

void MemoryCredentialStore::write(const std::string& key, const std::string& secret,
                                  std::function<void(WriteResult)> done) {
  if (!available_) return done(std::unexpected(std::string(kUnavailable)));
  entries_[key] = secret;
  done({});
}

void MemoryCredentialStore::remove(const std::string& key, std::function<void(WriteResult)> done) {
  if (!available_) return done(std::unexpected(std::string(kUnavailable)));
  entries_.erase(key);
  done({});
}

}  // namespace tessik::app
