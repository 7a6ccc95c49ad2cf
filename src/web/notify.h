#pragma once
// Notifications: webhooks (a generic JSON body, Discord, Slack) and e-mail
// over SMTP, for the events the administrator switched on.
//
// The panel, not the root agent, sends them: the secrets (webhook addresses
// with their tokens, the SMTP password) stay in the panel's data folder,
// readable by the panel's user alone (files 0600), and no outbound
// connection is made as root. Events go into a persistent queue
// ("notify.json") in the same write that moves the reader of their source
// on, so nothing is lost or sent twice across restarts; a background round
// delivers each channel's due messages in a thread of its own, so a receiver
// that hangs or refuses delays only its own channel, never a request, an
// action or another channel. Failed deliveries are retried with growing
// waits; every outcome goes into a bounded delivery log.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace panel::web {

// The kinds of events, in the order the settings page lists them.
struct NotifyKind {
  const char* key;
  const char* name;  // German, as messages and the page name it
};
extern const std::vector<NotifyKind> kNotifyKinds;
// The German name of kind ("" when unknown).
std::string NotifyKindName(const std::string& kind);

// One thing that happened, as it is told.
struct NotifyEvent {
  std::string Kind;      // a key of kNotifyKinds
  std::string Server;    // the game server's name, "" for the machine
  std::string ServerID;  // its ID
  std::string Time;      // RFC 3339
  std::string Cause;     // why, in the system's words
  std::string Log;       // the last lines of output, may be empty
  template <class V>
  void json(V& v) {
    v("kind", Kind);
    v("server", Server, json::kOmitEmpty);
    v("server_id", ServerID, json::kOmitEmpty);
    v("time", Time);
    v("cause", Cause, json::kOmitEmpty);
    v("log", Log, json::kOmitEmpty);
  }
};

struct Webhook {
  std::string ID;      // made by the panel
  std::string Name;    // the administrator's label
  std::string Format;  // "json", "discord" or "slack"
  std::string URL;     // secret: Discord and Slack carry their token in it
  std::string Token;   // secret, optional: sent as "Authorization: Bearer …"
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("name", Name);
    v("format", Format);
    v("url", URL);
    v("token", Token, json::kOmitEmpty);
  }
};

struct MailSettings {
  bool On = false;
  std::string Host;
  int64_t Port = 587;
  std::string Security = "starttls";  // "starttls", "tls", "none" (this machine only)
  std::string User;
  std::string Password;  // secret
  std::string From;
  std::vector<std::string> To;
  template <class V>
  void json(V& v) {
    v("on", On);
    v("host", Host);
    v("port", Port);
    v("security", Security);
    v("user", User);
    v("password", Password, json::kOmitEmpty);
    v("from", From);
    v("to", To);
  }
};

// The settings as stored ("notify-config.json", 0600).
struct NotifyConfig {
  std::vector<Webhook> Webhooks;
  MailSettings Mail;
  std::map<std::string, bool> Events;  // kind → on; a kind not listed is on
  template <class V>
  void json(V& v) {
    v("webhooks", Webhooks);
    v("mail", Mail);
    v("events", Events);
  }
};

// The mail channel's id in the queue and the log.
inline constexpr const char* kMailChannel = "mail";
// Webhooks a configuration may have.
inline constexpr size_t kMaxWebhooks = 10;
// Messages waiting at most; past it the oldest is dropped (and logged).
inline constexpr size_t kMaxQueued = 500;
// Entries of the delivery log.
inline constexpr size_t kMaxLogEntries = 200;
// Attempts per message before it is given up.
inline constexpr int kMaxAttempts = 10;
// One webhook request, connection included.
inline constexpr long kWebhookTimeoutMs = 15'000;
// The wait before attempt n+1 after n failures: 30 s doubled each time, at
// most an hour (30 s, 1, 2, 4, 8, 16, 32 min, 1 h, …; about 4 hours in all).
std::chrono::seconds RetryDelay(int failures);

// Checks a configuration sent by the browser and fills in the secrets it
// left empty from the stored one (a webhook by its id); the German text of
// the first fault. New webhooks get an id from newID.
Result<NotifyConfig> MergeConfig(NotifyConfig sent, const NotifyConfig& stored,
                                 const std::function<std::string()>& newID);
// The configuration as the browser sees it: every secret left out, with
// "url_set"/"token_set"/"password_set" and a harmless hint of the address
// (scheme and host).
std::string ConfigForBrowser(const NotifyConfig& c);

// The message texts: a subject line and the body (German; server, event,
// time and cause named; the log lines appended when there are any).
std::string NotifySubject(const NotifyEvent& e);
std::string NotifyText(const NotifyEvent& e);
// The body posted to a webhook of format ("json", "discord", "slack").
std::string WebhookBody(const std::string& format, const NotifyEvent& e);

// A channel as the sender sees it: a webhook, or the mail settings.
struct NotifyChannel {
  std::string ID;    // the webhook's id or kMailChannel
  std::string Name;  // as the log shows it
  const Webhook* hook = nullptr;
  const MailSettings* mail = nullptr;
};
// Delivers one message to one channel; a failure says why.
using NotifySender = std::function<Status(const NotifyChannel& ch, const NotifyEvent& e)>;
// The real one: net::Fetch for webhooks (no redirects, answer 2xx), net::SendMail for e-mail.
Status SendNotification(const NotifyChannel& ch, const NotifyEvent& e);

class Notifier {
 public:
  struct Queued {
    int64_t ID = 0;
    std::string Channel;
    NotifyEvent Event;
    int64_t Attempts = 0;
    Time NextTry;
    std::string LastError;
    template <class V>
    void json(V& v) {
      v("id", ID);
      v("channel", Channel);
      v("event", Event);
      v("attempts", Attempts);
      v("next_try", NextTry);
      v("last_error", LastError, json::kOmitEmpty);
    }
  };
  struct LogEntry {
    Time At;
    std::string Channel;  // the channel's name at the time
    std::string Event;    // German name of the event kind
    std::string Server;
    std::string Result;   // "gesendet", "Fehler", "aufgegeben", "verworfen"
    std::string Error;
    int64_t Attempt = 0;
    bool Test = false;
    template <class V>
    void json(V& v) {
      v("time", At);
      v("channel", Channel);
      v("event", Event);
      v("server", Server, json::kOmitEmpty);
      v("result", Result);
      v("error", Error, json::kOmitEmpty);
      v("attempt", Attempt);
      v("test", Test, json::kOmitEmpty);
    }
  };

  // dir: the panel's data folder; both files are read on first use.
  Notifier(std::string dir, Clock clock = SystemClock(), NotifySender sender = SendNotification);
  // Waits for the deliveries under way (each ends within its time limit).
  ~Notifier();

  NotifyConfig Config();
  Status SetConfig(const NotifyConfig& c);

  // Queues every event for each channel that wants its kind, and stores
  // cursor under key in the same write (nothing when key is empty).
  Status Submit(const std::vector<NotifyEvent>& events, const std::string& key = "", const std::string& cursor = "");
  // The cursor stored under key ("" when none).
  std::string Cursor(const std::string& key);

  // One round of delivery: every channel without a delivery under way whose
  // oldest message is due gets a thread that sends it.
  void Tick();
  // Sends a test message to channel id now and logs the outcome.
  Status Test(const std::string& id);

  std::vector<LogEntry> DeliveryLog();  // newest first
  std::vector<Queued> Queue();
  // Tests: waits until no delivery is under way.
  void WaitIdle();

 private:
  struct state {
    int64_t Next = 1;
    std::vector<Queued> Queue;
    std::vector<LogEntry> Log;
    std::map<std::string, std::string> Cursors;
    template <class V>
    void json(V& v) {
      v("next", Next);
      v("queue", Queue);
      v("log", Log);
      v("cursors", Cursors);
    }
  };
  void loadLocked();
  Status saveLocked();
  void logLocked(LogEntry e);
  std::string channelName(const std::string& id);
  void deliver(Queued q, NotifyChannel ch, Webhook hook, MailSettings mail);

  std::string statePath_, configPath_;
  Clock clock_;
  NotifySender sender_;
  std::mutex mu_;  // guards everything below and both files
  std::condition_variable idle_;
  bool loaded_ = false;
  state st_;
  NotifyConfig cfg_;
  std::set<std::string> busy_;  // channels with a delivery under way
};

}  // namespace panel::web
