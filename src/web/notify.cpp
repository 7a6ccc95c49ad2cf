/*
 * Builds and sends notifications for panel events to webhooks and SMTP mail, and runs their
 * persistent delivery queue. Settings from the browser pass through MergeConfig, which validates
 * them and carries stored secrets over, before Notifier::SetConfig stores them; ConfigForBrowser
 * hands them back with secrets reduced to flags. Submit fans each enabled event out to one queue
 * entry per channel and saves them together with a cursor. Tick starts a detached thread running
 * deliver for each channel's oldest due entry. deliver calls the sender without holding mu_, then
 * relocks to drop, retry or give up the entry and to log the outcome; busy_ keeps at most one
 * delivery per channel in flight.
 */
#include "web/notify.h"

#include <algorithm>
#include <thread>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "net/http.h"
#include "net/mail.h"

namespace panel::web {

// The keys are what NotifyConfig::Events and NotifyKindName look up; the order is the order
// ConfigForBrowser lists them in.
const std::vector<NotifyKind> kNotifyKinds = {
    {"crashloop", "Absturzschleife"},
    {"crash", "Absturz"},
    {"oom", "Speichermangel (OOM-Kill)"},
    {"backup_failed", "Sicherung fehlgeschlagen"},
    {"update_rollback", "Panel-Update zurückgerollt"},
    {"disk_full", "Festplatte zu mindestens 90 % voll"},
    {"restore_done", "Wiederherstellung abgeschlossen"},
};

namespace {

// The state and settings files are small; anything larger is not ours.
constexpr size_t kFileMax = 8 << 20;
// Longest label, address, token and log text accepted from the browser or
// put into one message.
constexpr size_t kMaxName = 60;
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxToken = 512;
constexpr size_t kMaxLogText = 8 << 10;
// Discord refuses a message over 2000 characters.
constexpr size_t kDiscordMax = 1900;
// Bytes of a webhook's answer read (only its status counts).
constexpr size_t kAnswerMax = 64 << 10;

// Bytes are tested as unsigned, so UTF-8 bytes of 0x80 and above pass; only C0 controls and DEL
// are refused.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// "17.12.2026, 07:25:10" in the panel's local time; the text itself when it
// is no time.
std::string localTime(const std::string& rfc3339) {
  // A time that doesn't parse is returned unchanged, so a message never loses its time text.
  auto t = Time::Parse(rfc3339);
  if (!t) return rfc3339;
  return t->Local().Strftime("%d.%m.%Y, %H:%M:%S");
}

// Cuts text to at most max bytes at a UTF-8 boundary, keeping its end.
std::string tailBytes(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // Example: with 10 bytes and max 4, from starts at 6; if byte 6 is a continuation byte
  // (10xxxxxx), from moves forward, so the result can be shorter than max but never begins
  // mid-character.
  size_t from = text.size() - max;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

// Called both when settings are merged and again before every send, so an address that fails these
// checks is never fetched.
Status checkWebhookURL(const std::string& url) {
  if (url.empty() || url.size() > kMaxURL || hasControl(url)) return Fail("ungültige Webhook-Adresse");
  std::string scheme, host;
  if (!net::SchemeAndHost(url, &scheme, &host) || host.empty()) return Fail("ungültige Webhook-Adresse");
  if (scheme == "https") return {};
  // The address carries the receiver's token: in the clear only to this machine.
  if (scheme == "http" && net::LoopbackHost(host)) return {};
  return Fail("Webhook-Adresse muss mit https:// beginnen");
}

// Keeps only the scheme and host followed by an ellipsis, so the path that carries a token never
// reaches the browser; "" when the address is empty or doesn't parse.
std::string urlHint(const std::string& url) {
  std::string scheme, host;
  if (url.empty() || !net::SchemeAndHost(url, &scheme, &host)) return "";
  return scheme + "://" + host + "/…";
}

// Browser-facing copies of the settings: secrets appear only as the *_set flags.
struct webhookView {
  std::string ID, Name, Format, URLHint;
  bool URLSet = false, TokenSet = false;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("name", Name);
    v("format", Format);
    v("url_hint", URLHint);
    v("url_set", URLSet);
    v("token_set", TokenSet);
  }
};
struct mailView {
  bool On = false;
  std::string Host;
  int64_t Port = 0;
  std::string Security, User;
  bool PasswordSet = false;
  std::string From;
  std::vector<std::string> To;
  template <class V>
  void json(V& v) {
    v("on", On);
    v("host", Host);
    v("port", Port);
    v("security", Security);
    v("user", User);
    v("password_set", PasswordSet);
    v("from", From);
    v("to", To);
  }
};
struct kindView {
  std::string Key, Name;
  bool On = true;
  template <class V>
  void json(V& v) {
    v("key", Key);
    v("name", Name);
    v("on", On);
  }
};
struct configView {
  std::vector<webhookView> Webhooks;
  mailView Mail;
  std::vector<kindView> Events;
  template <class V>
  void json(V& v) {
    v("webhooks", Webhooks);
    v("mail", Mail);
    v("events", Events);
  }
};

// The CA file comes from the PANEL_NOTIFY_CA environment variable on every call; Port is narrowed
// from int64_t to int.
net::MailServer mailServer(const MailSettings& m) {
  net::MailServer s;
  s.host = m.Host;
  s.port = static_cast<int>(m.Port);
  s.security = m.Security;
  s.user = m.User;
  s.password = m.Password;
  s.ca_file = paths::Getenv("PANEL_NOTIFY_CA");
  return s;
}

}  // namespace

// "test" is checked separately because test messages aren't a kind in kNotifyKinds.
std::string NotifyKindName(const std::string& kind) {
  if (kind == "test") return "Testnachricht";
  for (const auto& k : kNotifyKinds) {
    if (kind == k.key) return k.name;
  }
  return "";
}

// Example: failures 1 (or less) gives 30 s; 3 gives 30→60→120 s; doubling stops once s reaches
// 3600 (3840 after seven doublings), and min clamps it to 3600.
std::chrono::seconds RetryDelay(int failures) {
  int64_t s = 30;
  for (int i = 1; i < failures && s < 3600; ++i) s *= 2;
  return std::chrono::seconds(std::min<int64_t>(s, 3600));
}

Result<NotifyConfig> MergeConfig(NotifyConfig sent, const NotifyConfig& stored,
                                 const std::function<std::string()>& newID) {
  // sent is taken by value and returned after it has been trimmed and filled in; the first failing
  // check ends the merge.
  if (sent.Webhooks.size() > kMaxWebhooks) return Failf("höchstens {} Webhooks", kMaxWebhooks);
  for (auto& w : sent.Webhooks) {
    w.Name = go::TrimSpace(w.Name);
    if (w.Name.empty() || w.Name.size() > kMaxName || hasControl(w.Name)) {
      return Fail("Name des Webhooks muss 1–60 Zeichen haben");
    }
    if (w.Format != "json" && w.Format != "discord" && w.Format != "slack") return Fail("unbekanntes Webhook-Format");
    const Webhook* old = nullptr;
    for (const auto& o : stored.Webhooks) {
      if (!w.ID.empty() && o.ID == w.ID) old = &o;
    }
    // Webhooks with an empty or unknown ID get a fresh one from newID, so the browser can't choose
    // IDs.
    if (!old) w.ID = newID();
    w.URL = go::TrimSpace(w.URL);
    // An empty URL or token means "keep the stored one"; a new webhook with an empty URL therefore
    // fails the check below.
    if (w.URL.empty() && old) w.URL = old->URL;
    if (auto st = checkWebhookURL(w.URL); !st) return std::unexpected(st.error());
    if (w.Token.empty() && old) w.Token = old->Token;
    if (w.Token.size() > kMaxToken || hasControl(w.Token)) return Fail("ungültiges Token");
  }
  MailSettings& m = sent.Mail;
  m.Host = go::TrimSpace(m.Host);
  m.From = go::TrimSpace(m.From);
  for (auto& t : m.To) t = go::TrimSpace(t);
  std::erase_if(m.To, [](const std::string& t) { return t.empty(); });
  // An empty password always takes the stored one, so a password can't be cleared from the
  // browser.
  if (m.Password.empty()) m.Password = stored.Mail.Password;
  // Mail settings are checked only when mail is on, with an empty subject and body.
  if (m.On) {
    net::Mail probe{m.From, m.To, "", ""};
    if (auto st = net::CheckMail(mailServer(m), probe); !st) return std::unexpected(st.error());
  }
  // The map is rebuilt from kNotifyKinds: unknown keys are dropped and missing kinds become on.
  std::map<std::string, bool> events;
  for (const auto& k : kNotifyKinds) {
    auto it = sent.Events.find(k.key);
    events[k.key] = it == sent.Events.end() || it->second;
  }
  sent.Events = std::move(events);
  return sent;
}

std::string ConfigForBrowser(const NotifyConfig& c) {
  configView v;
  for (const auto& w : c.Webhooks) {
    // Each secret becomes a boolean, and the address becomes only its hint.
    v.Webhooks.push_back({w.ID, w.Name, w.Format, urlHint(w.URL), !w.URL.empty(), !w.Token.empty()});
  }
  v.Mail = {c.Mail.On, c.Mail.Host, c.Mail.Port, c.Mail.Security, c.Mail.User, !c.Mail.Password.empty(),
            c.Mail.From, c.Mail.To};
  for (const auto& k : kNotifyKinds) {
    auto it = c.Events.find(k.key);
    // A kind missing from Events is shown as on, as MergeConfig would store it.
    v.Events.push_back({k.key, k.name, it == c.Events.end() || it->second});
  }
  return json::Marshal(v);
}

std::string NotifySubject(const NotifyEvent& e) {
  std::string what = NotifyKindName(e.Kind);
  // An unknown kind falls back to its raw key in both subject and text.
  if (what.empty()) what = e.Kind;
  std::string s = std::string(DisplayName) + ": " + what;
  if (!e.Server.empty()) s += " – Gameserver \u201e" + e.Server + "\u201c";
  return s;
}

std::string NotifyText(const NotifyEvent& e) {
  std::string what = NotifyKindName(e.Kind);
  if (what.empty()) what = e.Kind;
  std::string out = "Ereignis: " + what + "\n";
  if (!e.Server.empty() || !e.ServerID.empty()) {
    // Shows the name, or the ID when there is no name; the ID is added in parentheses only when
    // both are present.
    out += "Server: Gameserver \u201e" + (e.Server.empty() ? e.ServerID : e.Server) + "\u201c";
    if (!e.ServerID.empty() && !e.Server.empty()) out += " (" + e.ServerID + ")";
    out += "\n";
  }
  out += "Zeit: " + localTime(e.Time) + "\n";
  if (!e.Cause.empty()) out += "Ursache: " + e.Cause + "\n";
  if (!e.Log.empty()) out += "\nLetzte Ausgabe:\n" + tailBytes(e.Log, kMaxLogText);
  // The log tail may not end in a newline; this makes every text end with one.
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

std::string WebhookBody(const std::string& format, const NotifyEvent& e) {
  if (format == "discord") {
    // Discord shows the title bold and the rest as it is; the log as code.
    std::string head = "**" + NotifySubject(e) + "**\n";
    // The text is built without the log first, so the log gets only the space left under the
    // Discord limit.
    NotifyEvent short_ = e;
    short_.Log.clear();
    std::string text = head + NotifyText(short_);
    // The 16 bytes set aside cover the eight bytes of fence markers with room to spare. Example: a
    // 1500-byte text leaves at most 1900 − 1500 − 16 = 384 bytes of log.
    if (!e.Log.empty() && text.size() + 16 < kDiscordMax) {
      std::string log = tailBytes(e.Log, kDiscordMax - text.size() - 16);
      std::string fenced;
      for (char c : log) fenced += c == '`' ? '\'' : c;  // never close the code block early
      text += "```\n" + fenced + "\n```";
    }
    // When the head and text alone exceed the limit, tailBytes keeps their end and the title is
    // lost.
    boost::json::object o{{"content", tailBytes(text, kDiscordMax)}};
    return json::Marshal(boost::json::value(o));
  }
  if (format == "slack") {
    boost::json::object o{{"text", NotifySubject(e) + "\n" + NotifyText(e)}};
    return json::Marshal(boost::json::value(o));
  }
  // The generic format carries every field as it is, including the log without any cut.
  boost::json::object o{{"event", e.Kind},         {"event_name", NotifyKindName(e.Kind)},
                        {"server", e.Server},      {"server_id", e.ServerID},
                        {"time", e.Time},          {"cause", e.Cause},
                        {"log", e.Log},            {"subject", NotifySubject(e)},
                        {"text", NotifyText(e)}};
  return json::Marshal(boost::json::value(o));
}

Status SendNotification(const NotifyChannel& ch, const NotifyEvent& e) {
  // When a channel has both mail and a hook, mail is used.
  if (ch.mail) {
    net::Mail m{ch.mail->From, ch.mail->To, NotifySubject(e), NotifyText(e)};
    return net::SendMail(mailServer(*ch.mail), m);
  }
  if (!ch.hook) return Fail("unbekannter Kanal");
  if (auto st = checkWebhookURL(ch.hook->URL); !st) return st;
  net::Request r;
  r.url = ch.hook->URL;
  r.method = "POST";
  r.body = WebhookBody(ch.hook->Format, e);
  r.headers = {"Content-Type: application/json"};
  if (!ch.hook->Token.empty()) r.headers.push_back("Authorization: Bearer " + ch.hook->Token);
  r.timeout_ms = kWebhookTimeoutMs;
  r.max_bytes = kAnswerMax;
  r.redirects = net::Redirects::kNone;  // the message goes to this address or nowhere
  auto rep = net::Fetch(r);
  if (!rep) {
    // the transport error names the address, whose path is the secret token
    std::string scheme, host;
    net::SchemeAndHost(ch.hook->URL, &scheme, &host);
    std::string text = rep.error().text;
    size_t colon = text.find("\": ");
    return Failf(ErrorKind::Unavailable, "{} nicht erreichbar: {}", host,
                 colon == std::string::npos ? text : text.substr(colon + 3));
  }
  // Any status outside 200–299, including 3xx now that redirects are off, counts as a failure.
  if (rep->status < 200 || rep->status > 299) return Failf(ErrorKind::Unavailable, "Antwort HTTP {}", rep->status);
  return {};
}

// ---- Notifier ----------------------------------------------------------------

Notifier::Notifier(std::string dir, Clock clock, NotifySender sender)
    : statePath_(go::JoinPath({dir, "notify.json"})),
      configPath_(go::JoinPath({dir, "notify-config.json"})),
      clock_(std::move(clock)),
      sender_(std::move(sender)) {}

// Detached delivery threads capture this; waiting here keeps them from touching a destroyed
// Notifier.
Notifier::~Notifier() { WaitIdle(); }

void Notifier::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return busy_.empty(); });
}

// Both files are read only once; loaded_ is set first, so a failed read is not retried. A file
// that can't be read leaves the defaults, and a corrupt one is reset and logged.
void Notifier::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (auto text = ReadFileLimit(statePath_, kFileMax); text && !json::Unmarshal(*text, st_)) {
    Logf("{} ist beschädigt; die Warteschlange beginnt leer", statePath_);
    st_ = {};
  }
  if (auto text = ReadFileLimit(configPath_, kFileMax); text && !json::Unmarshal(*text, cfg_)) {
    Logf("{} ist beschädigt; Benachrichtigungen sind aus, bis sie neu gespeichert werden", configPath_);
    cfg_ = {};
  }
}

Status Notifier::saveLocked() { return ReplaceFile(statePath_, json::Marshal(st_), 0600); }

// Newest entries go first; older ones beyond kMaxLogEntries are cut off.
void Notifier::logLocked(LogEntry e) {
  st_.Log.insert(st_.Log.begin(), std::move(e));
  if (st_.Log.size() > kMaxLogEntries) st_.Log.resize(kMaxLogEntries);
}

// Unknown IDs, such as a deleted webhook's, are shown as the raw ID.
std::string Notifier::channelName(const std::string& id) {
  if (id == kMailChannel) return "E-Mail";
  for (const auto& w : cfg_.Webhooks) {
    if (w.ID == id) return "Webhook \u201e" + w.Name + "\u201c";
  }
  return id;
}

NotifyConfig Notifier::Config() {
  std::lock_guard lk(mu_);
  loadLocked();
  return cfg_;
}

Status Notifier::SetConfig(const NotifyConfig& c) {
  std::lock_guard lk(mu_);
  loadLocked();
  // The file is written before cfg_ changes, so a failed write leaves the running settings as they
  // were.
  if (auto st = ReplaceFile(configPath_, json::Marshal(c), 0600); !st) return st;
  cfg_ = c;
  // Messages for a channel that is gone (or mail switched off) are dropped.
  std::set<std::string> live;
  for (const auto& w : cfg_.Webhooks) live.insert(w.ID);
  if (cfg_.Mail.On) live.insert(kMailChannel);
  size_t before = st_.Queue.size();
  // Entries of a channel with a delivery in flight are kept, so deliver still finds its entry by
  // ID and records the outcome.
  std::erase_if(st_.Queue, [&](const Queued& q) { return !live.contains(q.Channel) && !busy_.contains(q.Channel); });
  if (st_.Queue.size() != before) return saveLocked();
  return {};
}

Status Notifier::Submit(const std::vector<NotifyEvent>& events, const std::string& key, const std::string& cursor) {
  std::lock_guard lk(mu_);
  loadLocked();
  std::vector<std::string> channels;
  for (const auto& w : cfg_.Webhooks) channels.push_back(w.ID);
  if (cfg_.Mail.On) channels.push_back(kMailChannel);
  const Time now = clock_();
  // Only kinds switched off explicitly are skipped. Example: two webhooks with mail on turn one
  // event into three entries, each due at once.
  for (const auto& e : events) {
    auto on = cfg_.Events.find(e.Kind);
    if (on != cfg_.Events.end() && !on->second) continue;
    for (const auto& ch : channels) {
      Queued q;
      q.ID = st_.Next++;
      q.Channel = ch;
      q.Event = e;
      q.NextTry = now;
      st_.Queue.push_back(std::move(q));
    }
  }
  // The front of the queue holds the oldest entries; each one dropped is logged as "verworfen".
  while (st_.Queue.size() > kMaxQueued) {
    const Queued& old = st_.Queue.front();
    logLocked({now, channelName(old.Channel), NotifyKindName(old.Event.Kind), old.Event.Server, "verworfen",
               "Warteschlange voll", old.Attempts, false});
    st_.Queue.erase(st_.Queue.begin());
  }
  // The cursor is saved even when no entry was queued.
  if (!key.empty()) st_.Cursors[key] = cursor;
  return saveLocked();
}

std::string Notifier::Cursor(const std::string& key) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = st_.Cursors.find(key);
  return it == st_.Cursors.end() ? "" : it->second;
}

// Entries are scanned in queue order. A channel whose oldest entry isn't due yet is marked seen
// anyway, so its later entries wait behind it.
void Notifier::Tick() {
  std::lock_guard lk(mu_);
  loadLocked();
  const Time now = clock_();
  std::set<std::string> seen;
  for (const auto& q : st_.Queue) {
    // Each channel's messages go out in order: only its oldest is looked at.
    if (!seen.insert(q.Channel).second || busy_.contains(q.Channel) || now.Before(q.NextTry)) continue;
    NotifyChannel ch{q.Channel, channelName(q.Channel)};
    Webhook hook;
    for (const auto& w : cfg_.Webhooks) {
      if (w.ID == q.Channel) hook = w;
    }
    busy_.insert(q.Channel);
    // The thread gets copies of the entry, webhook and mail settings, so it reads no shared state
    // without the lock; hook stays empty for mail or a webhook no longer configured.
    std::thread([this, q, ch, hook, mail = cfg_.Mail] { deliver(q, ch, hook, mail); }).detach();
  }
}

void Notifier::deliver(Queued q, NotifyChannel ch, Webhook hook, MailSettings mail) {
  // The channel points at this call's own copies, which live as long as the send.
  if (ch.ID == kMailChannel) ch.mail = &mail;
  else if (!hook.ID.empty()) ch.hook = &hook;
  Status st = Fail("unbekannter Kanal");
  try {
    // The sender runs without mu_; an exception becomes an internal error instead of ending the
    // thread.
    if (ch.mail || ch.hook) st = sender_(ch, q.Event);
  } catch (const std::exception& e) {
    st = Failf(ErrorKind::Internal, "interner Fehler: {}", e.what());
  }
  std::lock_guard lk(mu_);
  const Time now = clock_();
  auto it = std::find_if(st_.Queue.begin(), st_.Queue.end(), [&](const Queued& x) { return x.ID == q.ID; });
  // The entry may have been removed in the meantime (for example by queue overflow); then nothing
  // is logged or saved.
  if (it != st_.Queue.end()) {
    it->Attempts++;
    LogEntry e{now, ch.Name, NotifyKindName(q.Event.Kind), q.Event.Server, "gesendet", "", it->Attempts, false};
    if (st) {
      st_.Queue.erase(it);
    } else if (it->Attempts >= kMaxAttempts || (!ch.mail && !ch.hook)) {
      e.Result = "aufgegeben";
      e.Error = st.error().text;
      st_.Queue.erase(it);
    } else {
      e.Result = "Fehler";
      e.Error = st.error().text;
      it->LastError = st.error().text;
      it->NextTry = now.Add(RetryDelay(static_cast<int>(it->Attempts)));
    }
    logLocked(std::move(e));
    if (auto s = saveLocked(); !s) Logf("Benachrichtigungen: {}", s.error().text);
  }
  // Runs whether or not the entry was found, so Tick can serve the channel again and WaitIdle
  // wakes.
  busy_.erase(q.Channel);
  idle_.notify_all();
}

// Bypasses the queue: the settings are copied under the lock, the sender runs without it, and the
// outcome is logged as attempt 1 with Test set; a failed save is ignored.
Status Notifier::Test(const std::string& id) {
  NotifyChannel ch;
  Webhook hook;
  MailSettings mail;
  {
    std::lock_guard lk(mu_);
    loadLocked();
    ch.ID = id;
    ch.Name = channelName(id);
    mail = cfg_.Mail;
    for (const auto& w : cfg_.Webhooks) {
      if (w.ID == id) hook = w;
    }
  }
  if (id == kMailChannel) {
    // Mail that is off fails without a log entry, as does an unknown ID.
    if (!mail.On) return Fail("E-Mail-Benachrichtigungen sind ausgeschaltet");
    ch.mail = &mail;
  } else if (!hook.ID.empty()) {
    ch.hook = &hook;
  } else {
    return Fail(ErrorKind::NotFound, "unbekannter Kanal");
  }
  NotifyEvent e;
  e.Kind = "test";
  e.Time = clock_().Format();
  e.Cause = "Testnachricht aus den Einstellungen \u201eBenachrichtigungen\u201c";
  Status st = sender_(ch, e);
  std::lock_guard lk(mu_);
  logLocked({clock_(), ch.Name, "Test", "", st ? "gesendet" : "Fehler", st ? "" : st.error().text, 1, true});
  (void)saveLocked();
  return st;
}

// Returns a copy, so callers can read it without holding the lock.
std::vector<Notifier::LogEntry> Notifier::DeliveryLog() {
  std::lock_guard lk(mu_);
  loadLocked();
  return st_.Log;
}

std::vector<Notifier::Queued> Notifier::Queue() {
  std::lock_guard lk(mu_);
  loadLocked();
  return st_.Queue;
}

}  // namespace panel::web
