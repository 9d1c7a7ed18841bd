// Hot loops of the framing search get a second build for wider vector units, picked at load time
// where the compiler supports it (see parallel/vector_clones.h).
#pragma once

#include "parallel/vector_clones.h"

#define TOLVANE_SYNC_CLONES TOLVANE_VECTOR_CLONES
