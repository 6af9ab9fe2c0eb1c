#pragma once

// The handlers of the route table, one group per file (Routes<Group>.cpp).
#include "agent/Router.h"

namespace quorvin {}  // namespace quorvin
