// The one header through which the window shell reaches the platform: the
// object runtime, Foundation and AppKit, the CoreFoundation run loop,
// CoreGraphics display services, the main dispatch queue, Text Input Sources,
// HIServices and the uptime clock.
//
// Everything here is declared by us, from what the shell calls. On a Mac these
// declarations would be served by the system's runtime and frameworks; on this
// machine they are served by macsim (see README.md beside this file).
#pragma once

#include "zorv/bridge/runtime.hpp"
#include "zorv/bridge/corefoundation.hpp"
#include "zorv/bridge/coregraphics.hpp"
#include "zorv/bridge/dispatch.hpp"
#include "zorv/bridge/text_input.hpp"
#include "zorv/bridge/hiservices.hpp"
#include "zorv/bridge/mach_time.hpp"
#include "zorv/bridge/foundation.hpp"
#include "zorv/bridge/appkit.hpp"
