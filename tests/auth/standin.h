#pragma once
// The stand-in lives with the shared test support; the auth tests keep their short include.
#include "support/standin.h"
