// The key transport in one include: discovery, framing, command exchange.
#pragma once

#include "transport/discovery.h"
#include "transport/exchange.h"
#include "transport/framing.h"
