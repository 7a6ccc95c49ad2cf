#pragma once
// The game product's layer in the web panel: the JSON routes under
// "/api/game/", the game-server records in the store, port choice, activity
// entries, the dashboard's "game" figures and the product's browser files.
// Every route is a thin layer over the agent's gs.* actions; run state is
// never stored, it is asked from the agent on every request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/json.h"
#include "game/agent/backup_records.h"
#include "game/agent/records.h"
#include "store/store.h"
#include "web/api.h"
#include "web/http.h"
#include "web/product.h"
#include "web/server.h"

namespace panel::game::web {

using panel::agent::JobStarted;
using panel::web::IDParams;
using panel::web::Job;
using panel::web::OkReply;
using panel::web::Request;
using panel::web::Response;
using panel::web::Router;
using panel::web::Server;

// Ports offered for new servers.
inline constexpr int64_t kFirstPort = 25565;
inline constexpr int64_t kLastPort = 25999;

// A create request and the parameters of gs.create (the agent validates).
using Spec = panel::game::agent::Spec;
// The answer of gs.java.fit; the create route reads version, need, install.
using JavaFit = panel::game::agent::JavaFit;

// One server as the API shows it: the record's members and its status.
struct serverView {
  store::GameServer rec;
  agent::ServerStatus status;
  template <class V>
  void json(V& v) {
    rec.json(v);
    v("status", status);
  }
};

// One image of the vendor's list.
struct vendorImage {
  std::string ID, Game, GameName, Name, Version, Description;
  int64_t Size = 0;
  std::string SHA256, PictureURL, Uploaded;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("game", Game);
    v("game_name", GameName);
    v("name", Name);
    v("version", Version);
    v("description", Description);
    v("size", Size);
    v("sha256", SHA256);
    v("picture_url", PictureURL, json::kOmitEmpty);
    v("uploaded", Uploaded);
  }
};

// What the routes need besides the agent (Server::Agent()); tests replace
// each.
struct Deps {
  // follows an agent job and calls back once with its final record
  std::function<void(const std::string& job, std::function<void(const Job&)> done)> watch;
  // the vendor's image list
  std::function<Result<std::vector<vendorImage>>()> images;
  // the picture of an image: the vendor's answer, an error when none came
  std::function<Result<std::pair<long, std::string>>(const std::string& id)> picture;
  std::function<std::string()> newID;
};
// The real ones: Server::WatchJob, the vendor server, random ids.
Deps RealDeps(Server& s);

// The handlers of the game routes, with what they share: the server and the
// outside dependencies.
class Handlers {
 public:
  Handlers(Server& s, Deps d) : s_(s), d_(std::move(d)) {}
  void versions(Request& r, Response& w);
  void images(Request& r, Response& w);
  void imagePic(Request& r, Response& w);
  void list(Request& r, Response& w);
  void create(Request& r, Response& w);
  void get(Request& r, Response& w);
  void action(Request& r, Response& w);
  void command(Request& r, Response& w);
  void log(Request& r, Response& w);
  void del(Request& r, Response& w);
  void javaList(Request& r, Response& w);
  void javaInstall(Request& r, Response& w);
  void javaRemove(Request& r, Response& w);
  void javaFit(Request& r, Response& w);
  void backupsList(Request& r, Response& w);
  void backupNow(Request& r, Response& w);
  void backupPlan(Request& r, Response& w);
  void backupRestore(Request& r, Response& w);
  void backupDelete(Request& r, Response& w);
  void backupDownload(Request& r, Response& w);
  // One run of the backup scheduler at now: starts every scheduled backup
  // that is due (its last start one interval or more ago).
  void backupTick(const Time& now);
  // Starts a backup of rec with its retention; the finished job updates the
  // record's plan and the activity (scheduled ones only when they fail).
  panel::Status startBackup(const store::GameServer& rec, const std::string& user, bool scheduled, std::string* job);
  void dashboard(boost::json::object& out);
  // One round of the follower of the agent's event journal: activity
  // entries and notifications for what happened since the last round.
  void eventsTick();
  // GET and POST /api/game/crashlimit: when a crashing server is given up.
  void crashLimitGet(Request& r, Response& w);
  void crashLimitSet(Request& r, Response& w);
  // Queues a notification of kind about server id/name.
  void notify(const std::string& kind, const std::string& id, const std::string& name, const std::string& cause);

  // What a finished creation job leaves: the record and an activity entry.
  struct created {
    std::string id, name, game, user;
    int64_t port = 0, ram = 0;
  };
  void createDone(const created& c, const Job& job);

  // The records (store order) and their statuses; a failing agent gives none.
  std::pair<std::vector<store::GameServer>, std::map<std::string, agent::ServerStatus>> serversWithStatus();
  int64_t nextPort();
  std::optional<vendorImage> findImage(const std::string& id);

 private:
  std::optional<store::GameServer> record(const std::string& id);

  Server& s_;
  Deps d_;
};

// Adds the game routes (behind the session check) to r.
void AddRoutes(Server& s, Router& r, Deps d);
// The file manager's routes (files.cpp), added by AddRoutes.
void AddFileRoutes(Server& s, Router& r, Deps d);
// The game product's plug-in record: routes, dashboard hook, browser files.
panel::web::Product GameProduct();

// The vendor's image list and one picture (status and at most 9 MiB of
// body), as RealDeps fetches them.
Result<std::vector<vendorImage>> fetchImages();
Result<std::pair<long, std::string>> fetchPicture(const std::string& id);

// The dashboard's backup figures: per server its schedule, the time of its
// newest backup (null without one) and why the last scheduled one failed.
boost::json::array backupFigures(const std::vector<store::GameServer>& servers);
// The activity text of an event of the agent's journal about server name.
std::string eventActivity(const panel::game::agent::GameEvent& e, const std::string& name);
// Where the notifier keeps the position in the agent's event journal.
inline constexpr const char* kEventsCursor = "gs.events";
// How often the event journal is read.
inline constexpr std::chrono::seconds kEventsEvery{5};
// How often the backup scheduler looks for due backups.
inline constexpr std::chrono::minutes kBackupTickEvery{1};

// The ports the stored servers need open: TCP and UDP of each record's port,
// with the comment "Gameserver <id>".
std::vector<panel::system::FWNeed> firewallNeeds(Server& s);
// The first port from 25565 to 25999 no record uses, 0 when all are taken.
int64_t nextFreePort(const std::vector<store::GameServer>& servers);

}  // namespace panel::game::web
