#pragma once
// The panel's lasting state: one JSON file ("store.json" in the data
// directory), kept whole in memory and rewritten after every change.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace panel::store {

inline constexpr int kSchema = 5;
inline constexpr size_t kMaxActivity = 300;
inline constexpr int kPasswordIter = 210000;

struct User {
  std::string Name, Role, Hash, Salt;
  int64_t Iter = 0;
  Time Created;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("role", Role);
    v("hash", Hash);
    v("salt", Salt);
    v("iter", Iter);
    v("created", Created);
  }
};

struct Session {
  std::string User;
  Time Expires;
  template <class V>
  void json(V& v) {
    v("user", User);
    v("expires", Expires);
  }
};

// A game server's backup settings and the outcome of its last backups.
struct BackupPlan {
  std::string Schedule;  // "", "hourly", "daily" or "weekly"
  int64_t KeepHourly = 24, KeepDaily = 14, KeepWeekly = 8;
  Time Last;          // last successful backup through the panel
  Time LastRun;       // last start of a scheduled backup
  std::string Error;  // why the last scheduled backup failed; "" after a success
  template <class V>
  void json(V& v) {
    v("schedule", Schedule);
    v("keep_hourly", KeepHourly);
    v("keep_daily", KeepDaily);
    v("keep_weekly", KeepWeekly);
    v("last", Last);
    v("last_run", LastRun);
    v("error", Error, json::kOmitEmpty);
  }
};

struct GameServer {
  std::string ID, Name, Game, Version;
  int64_t Port = 0, RAM = 0;
  Time Created;
  std::optional<BackupPlan> Backup;  // absent until backups were set up or made
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("name", Name);
    v("game", Game);
    v("version", Version);
    v("port", Port);
    v("ram", RAM);
    v("created", Created);
    v("backup", Backup, json::kOmitEmpty);
  }
};

struct Activity {
  panel::Time Time;
  std::string User, Text;
  template <class V>
  void json(V& v) {
    v("time", Time);
    v("user", User);
    v("text", Text);
  }
};

struct Contact {
  std::string Name, Company, Email, Phone, Street, Zip, City, Country;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("company", Company);
    v("email", Email);
    v("phone", Phone);
    v("street", Street);
    v("zip", Zip);
    v("city", City);
    v("country", Country);
  }
};

struct NewsItem {
  std::string ID;
  Time Created, Updated;
  std::string Product, Kind, Prio, Title, Text;
  bool Resolved = false;
  Time ResolvedAt;
  std::string ImageID;
  // "resolved" when Kind is "problem" and Resolved is set, otherwise "open".
  std::string State() const { return Kind == "problem" && Resolved ? "resolved" : "open"; }
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("created", Created);
    v("updated", Updated);
    v("product", Product);
    v("kind", Kind);
    v("prio", Prio);
    v("title", Title);
    v("text", Text);
    v("resolved", Resolved, json::kOmitEmpty);
    v("resolved_at", ResolvedAt);
    v("image_id", ImageID, json::kOmitEmpty);
  }
};

// ---- records of the sibling hosting product, kept unchanged ----

struct FTPAccount {
  std::string Name, Folder;
  bool SFTP = false, FTP = false;
  Time Created;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("folder", Folder);
    v("sftp", SFTP);
    v("ftp", FTP);
    v("created", Created);
  }
};

struct Forward {
  std::string URL;
  int64_t Code = 0;
  bool KeepPath = false;
  template <class V>
  void json(V& v) {
    v("url", URL);
    v("code", Code);
    v("keep_path", KeepPath);
  }
};

struct Redirect {
  std::string From, To;
  int64_t Code = 0;
  bool Sub = false;
  template <class V>
  void json(V& v) {
    v("from", From);
    v("to", To);
    v("code", Code);
    v("sub", Sub);
  }
};

struct Domain {
  std::string Name, PHP;
  bool WWW = false, SSL = false;
  Time SSLDate;
  bool Wildcard = false;
  std::string CertName, SysUser;
  Time Created;
  std::map<std::string, std::string> PHPSettings;
  std::string PHPExtra, NginxExtra;
  bool NoHarden = false;
  std::vector<std::string> AllowFuncs;
  std::string DocRoot;
  bool SFTP = false, FTP = false;
  std::vector<FTPAccount> Accounts;
  bool NoBackup = false, NoHTTPSRedirect = false, NoHSTS = false;
  std::string Canonical;
  std::optional<store::Forward> Forward;
  std::vector<Redirect> Redirects;
  template <class V>
  void json(V& v) {
    using json::kOmitEmpty;
    v("name", Name);
    v("php", PHP);
    v("www", WWW);
    v("ssl", SSL);
    v("ssl_date", SSLDate);
    v("wildcard", Wildcard, kOmitEmpty);
    v("cert_name", CertName, kOmitEmpty);
    v("sys_user", SysUser);
    v("created", Created);
    v("php_settings", PHPSettings, kOmitEmpty);
    v("php_extra", PHPExtra, kOmitEmpty);
    v("nginx_extra", NginxExtra, kOmitEmpty);
    v("no_harden", NoHarden, kOmitEmpty);
    v("allow_funcs", AllowFuncs, kOmitEmpty);
    v("docroot", DocRoot, kOmitEmpty);
    v("sftp", SFTP, kOmitEmpty);
    v("ftp", FTP, kOmitEmpty);
    v("ftp_accounts", Accounts, kOmitEmpty);
    v("no_backup", NoBackup, kOmitEmpty);
    v("no_https_redirect", NoHTTPSRedirect, kOmitEmpty);
    v("no_hsts", NoHSTS, kOmitEmpty);
    v("canonical", Canonical, kOmitEmpty);
    v("forward", Forward, kOmitEmpty);
    v("redirects", Redirects, kOmitEmpty);
  }
};

struct Database {
  std::string Name, User, Domain;
  Time Created;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("user", User);
    v("domain", Domain, json::kOmitEmpty);
    v("created", Created);
  }
};

struct Cron {
  std::string ID, Domain, Schedule, Type, Command;
  bool Enabled = false;
  Time Created;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("domain", Domain);
    v("schedule", Schedule);
    v("type", Type);
    v("command", Command);
    v("enabled", Enabled);
    v("created", Created);
  }
};

// The root record of the file.
struct Data {
  int64_t Schema = 0;
  std::vector<User> Users;
  std::map<std::string, Session> Sessions;
  std::vector<Domain> Domains;
  std::vector<GameServer> Servers;
  std::vector<Database> DBs;
  std::vector<Cron> Crons;
  std::vector<store::Activity> Activity;
  std::map<std::string, std::string> Settings;
  store::Contact Contact;
  std::vector<NewsItem> News;
  std::map<std::string, std::string> NewsRead;

  // The clock used by Log, PruneSessions and SetPassword (tests replace it).
  Clock clock = SystemClock();

  template <class V>
  void json(V& v) {
    using json::kOmitEmpty;
    v("schema", Schema);
    v("users", Users, json::kNullEmpty);
    v("sessions", Sessions);
    v("domains", Domains, json::kNullEmpty);
    v("servers", Servers, kOmitEmpty);
    v("databases", DBs, kOmitEmpty);
    v("crons", Crons, kOmitEmpty);
    v("activity", Activity, json::kNullEmpty);
    v("settings", Settings);
    v("contact", Contact);
    v("news", News, kOmitEmpty);
    v("news_read", NewsRead, kOmitEmpty);
  }

  // New activity in front; the list keeps the newest kMaxActivity entries.
  void Log(const std::string& user, const std::string& text);
  int FindServer(const std::string& id) const;  // index or -1
  int FindDomain(const std::string& name) const;
  int FindDB(const std::string& name) const;
  void SortDomains();
  void PruneSessions();  // drops sessions whose Expires lies before now

  // PBKDF2-HMAC-SHA256 password records.
  Status SetPassword(const std::string& name, const std::string& role, const std::string& password);
  std::optional<User> CheckPassword(const std::string& name, const std::string& password) const;
};

class Store {
 public:
  // Creates dir (0750), reads store.json, migrates it to the current schema
  // and saves it at once.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, Clock clock = SystemClock());

  // Runs fn on the live data under the store's lock. fn's error is returned
  // and nothing is written; otherwise the whole file is saved.
  Status Update(const std::function<Status(Data&)>& fn);
  // Runs fn on the live data under the same lock; fn only reads.
  void View(const std::function<void(const Data&)>& fn) const;

  const std::string& Path() const { return path_; }

 private:
  Store() = default;
  std::string encode();  // under mu_
  Status write(std::string text, uint64_t seq);

  // Lock order: mu_ is never held while write_mu_ is taken. The data lock
  // covers the change and its encoding only; the disk write (with its two
  // flushes) happens under write_mu_, so readers never wait for the disk.
  mutable std::mutex mu_;
  std::string path_;
  Data data_;
  size_t last_size_ = 0;     // length of the last encoded text (mu_)
  uint64_t encoded_seq_ = 0;  // number of the last encoded state (mu_)
  std::mutex write_mu_;
  uint64_t written_seq_ = 0;  // number of the newest state on disk (write_mu_)
};

// PBKDF2-HMAC-SHA256 of password with salt, iter rounds, 32 bytes.
Result<std::string> HashPassword(std::string_view password, std::string_view salt, int64_t iter);

// How a caller computes HashPassword (the web panel on its worker pool).
using PasswordHasher = std::function<Result<std::string>(std::string_view password, std::string_view salt,
                                                         int64_t iter)>;

// The one password check: whether password matches the stored user u,
// compared in constant time. For an unknown name (u null) the hash is still
// computed, with a fixed dummy salt, so that such a login takes as long as
// one with a wrong password.
bool PasswordMatches(const User* u, std::string_view password, const PasswordHasher& hash = HashPassword);

}  // namespace panel::store
