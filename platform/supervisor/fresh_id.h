#pragma once
// Random (version 4) UUIDs for what the supervisor numbers per visit and per log line. Each
// thread draws the system's random bytes a few kilobytes at a time and hands them out sixteen
// by sixteen: as unpredictable as model::Uuid::v4, without a call into the random generator
// (and its check for a fork) for every id.
#include "model/uuid.h"

namespace brevant_vops::supervisor {

model::Uuid fresh_id();

}  // namespace brevant_vops::supervisor
