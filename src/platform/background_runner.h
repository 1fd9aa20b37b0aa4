#pragma once
// The shared background pool as a task runner, for components that take the
// runner their detached work goes to: each task posted runs as
// `BackgroundPool::detach` runs it.
//
// Thread safety: any thread; lives as long as the process.

#include "platform/clock.h"

namespace rz::platform {

TaskRunner& backgroundPoolRunner();

}  // namespace rz::platform
