// Channel simulator: impairments applied to a recording.
#pragma once

namespace tolvane {} // namespace tolvane
