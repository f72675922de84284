// The engine's session links as the dialer builds them: the PPP link of the
// link layer and the SLIP link.
#pragma once

#include "dialer/app/dialstuff.h"

DialLinks& StandardDialLinks();
