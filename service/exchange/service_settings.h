#pragma once

#include "appcheck/settings.h"

namespace appcheck {

// The settings the service layer reads are the public ones, field for
// field: nothing is copied between an application's Settings and a request.
using ServiceSettings = Settings;

}  // namespace appcheck
