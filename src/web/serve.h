#pragma once
#include "core/error.h"
#include "web/product.h"

namespace panel::web {

// Runs the web panel; returns only with an error.
Status Serve(const Product& product);

}  // namespace panel::web
