#pragma once
// The one route table of the control API (web/control/control_routes.cpp).
#include "web/control/router.h"

namespace brevant_vops::web {

const Routes& control_routes();

}  // namespace brevant_vops::web
