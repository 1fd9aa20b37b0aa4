#pragma once
// The parent link as the rest of the helper uses it: the bridge controller,
// which owns the line link (ElectronHelperTransport.h, with the request
// decoder of ElectronHelperRequestDecoder.h) and one web-interface session per
// surface.

#include "bridge/ElectronHelperBridgeController.h"
