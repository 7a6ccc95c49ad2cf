#pragma once
// The game product's browser files, embedded at build time from ui/game/
// (library panel_gamestatic); laid over the core's files by the web panel.
#include "web/product.h"

namespace panel::game {

const web::StaticFS& StaticFiles();

}  // namespace panel::game
